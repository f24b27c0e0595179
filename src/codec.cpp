#include "codec.h"

#include <array>

#include "crypto.h"
#include "patterns.h"

namespace qseal {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += alphabet[group >> 6 & 63];
    out += alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    if (rest == 2) out += alphabet[group >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Value of each byte as a character of one alphabet; kNone where it is not one.
constexpr std::uint8_t kNone = 0xFF;
using ValueTable = std::array<std::uint8_t, 256>;

constexpr ValueTable valuesOf(const char* alphabet) {
  ValueTable table{};
  for (std::uint8_t& v : table) v = kNone;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr ValueTable kStandardValues = valuesOf(kStandard);
constexpr ValueTable kUrlValues = valuesOf(kUrl);

// Decodes unpadded characters of one alphabet. A final group of one character
// is never an encoding; leftover low bits of the last character must be zero,
// so that every byte string has exactly one accepted text.
std::optional<Bytes> decode(std::string_view text, bool url) {
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  const ValueTable& values = url ? kUrlValues : kStandardValues;
  auto at = [&](std::size_t i) -> std::uint32_t { return values[static_cast<unsigned char>(text[i])]; };
  Bytes out(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  std::size_t o = 0, i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const std::uint32_t a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    if (((a | b | c | d) & ~0x3Fu) != 0) return std::nullopt;  // kNone in any of them
    const std::uint32_t group = a << 18 | b << 12 | c << 6 | d;
    out[o++] = static_cast<std::uint8_t>(group >> 16);
    out[o++] = static_cast<std::uint8_t>(group >> 8);
    out[o++] = static_cast<std::uint8_t>(group);
  }
  if (rest > 0) {
    std::uint32_t group = 0;
    for (; i < text.size(); ++i) {
      const std::uint32_t v = at(i);
      if (v == kNone) return std::nullopt;
      group = group << 6 | v;
    }
    // Two characters carry one byte and four spare bits; three carry two and two.
    const int spare = rest == 2 ? 4 : 2;
    if ((group & ((1u << spare) - 1)) != 0) return std::nullopt;
    group >>= spare;
    if (rest == 3) out[o++] = static_cast<std::uint8_t>(group >> 8);
    out[o++] = static_cast<std::uint8_t>(group);
  }
  return out;
}

bool systemFill(std::span<std::uint8_t> out) { return randomBytes(out); }

}  // namespace

std::string Codec::toB64url(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }

std::string Codec::toB64url(std::string_view bytes) {
  return toB64url({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::optional<Bytes> Codec::fromB64url(std::string_view text) {
  // decode() refuses every character outside the alphabet itself; of the
  // pattern's rule only "not empty" is left to ask.
  if (text.empty()) return std::nullopt;
  return decode(text, true);
}

std::string Codec::toBase64(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::optional<Bytes> Codec::fromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // decode() refuses any "=" left in the body.
  return decode(text.substr(0, text.size() - pad), false);
}

std::string Codec::randomId(std::size_t count) { return randomId(count, systemFill); }

std::string Codec::randomId(std::size_t count, RandomFill fill) {
  Bytes buffer(count, 0);
  if (!fill(buffer)) throw RandomSourceError();
  return toB64url(buffer);
}

Jwk Codec::jwk(const PublicPoint& point) {
  std::span<const std::uint8_t> all(point);
  return Jwk{{"kty", "EC"}, {"crv", "P-256"}, {"x", toB64url(all.subspan(1, 32))}, {"y", toB64url(all.subspan(33, 32))}};
}

std::string Codec::thumbprint(const Jwk& jwk) {
  auto member = [&](const char* name) -> std::string_view {
    auto it = jwk.find(name);
    return it == jwk.end() ? std::string_view() : std::string_view(it->second);
  };
  std::string canonical = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"";
  canonical += member("x");
  canonical += "\",\"y\":\"";
  canonical += member("y");
  canonical += "\"}";
  Digest digest = sha256({reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()});
  return toB64url(digest);
}

}  // namespace qseal
