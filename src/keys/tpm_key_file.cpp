/*
 * Writes and reads a small DER container around two byte areas. Encoding collects the elements in
 * a body before wrapping them, since a DER length comes ahead of its value. Parsing takes the same
 * elements in the same order, with a separate Reader for each nesting level, and returns nothing
 * on a mismatch. A change to the order of puts needs the same change to the takes.
 */
#include "keys/tpm_key_file.h"

#include <algorithm>

namespace qseal {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 2.23.133.10.1.3: id-loadablekey.
constexpr std::uint8_t kLoadableKeyOid[] = {0x67, 0x81, 0x05, 0x0A, 0x01, 0x03};
// The content bytes of the DER INTEGER. The top bit of 0x40 is clear, so no leading zero byte is
// needed to keep the number positive.
constexpr std::uint8_t kParent[] = {0x40, 0x00, 0x00, 0x01};

constexpr std::uint8_t kSequence = 0x30, kOid = 0x06, kBoolean = 0x01, kInteger = 0x02, kOctets = 0x04,
                       kExplicit0 = 0xA0;

// Picks the shortest form, as DER demands: 100 gives 64, 200 gives 81 C8 and 300 gives 82 01 2C. n
// must not exceed 0xFFFF, as two length bytes are the most it writes.
void putLength(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFF) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
}

void putTlv(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> value) {
  out.push_back(tag);
  putLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// A reader over untrusted DER that only moves forward and never past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  // The value of the next element if it has this tag and a minimal definite
  // length that fits in what is left.
  std::optional<std::span<const std::uint8_t>> take(std::uint8_t tag) {
    if (rest_.size() < 2 || rest_[0] != tag) return std::nullopt;
    std::size_t length = rest_[1], header = 2;
    if (length == 0x81) {
      // A length below 0x80 has to use the short form, so 81 7F is refused.
      if (rest_.size() < 3 || rest_[2] < 0x80) return std::nullopt;
      length = rest_[2];
      header = 3;
    } else if (length == 0x82) {
      if (rest_.size() < 4 || rest_[2] == 0) return std::nullopt;
      length = static_cast<std::size_t>(rest_[2]) << 8 | rest_[3];
      header = 4;
    } else if (length >= 0x80) {
      return std::nullopt;  // indefinite, or longer than any key file
    }
    // The header is known to be present by now, so the subtraction can't wrap. On failure rest_
    // stays where it was.
    if (rest_.size() - header < length) return std::nullopt;
    auto value = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return value;
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
};

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A TPM2B: a big-endian two-byte size, then exactly that many bytes.
bool sizedArea(std::span<const std::uint8_t> area) {
  return area.size() >= 2 && (static_cast<std::size_t>(area[0]) << 8 | area[1]) == area.size() - 2;
}

}  // namespace

std::vector<std::uint8_t> encodeTpmKeyFile(const TpmKeyFile& key) {
  Bytes body;
  putTlv(body, kOid, kLoadableKeyOid);
  // The explicit tag wraps a whole BOOLEAN element, not a bare value, which gives A0 03 01 01 FF.
  const std::uint8_t yes[] = {kBoolean, 0x01, 0xFF};
  putTlv(body, kExplicit0, yes);
  putTlv(body, kInteger, kParent);
  putTlv(body, kOctets, key.publicArea);
  putTlv(body, kOctets, key.privateArea);
  Bytes out;
  putTlv(out, kSequence, body);
  return out;
}

std::optional<TpmKeyFile> parseTpmKeyFile(std::span<const std::uint8_t> bytes) {
  Reader outer(bytes);
  auto body = outer.take(kSequence);
  if (!body || !outer.empty()) return std::nullopt;
  Reader in(*body);
  auto oid = in.take(kOid);
  if (!oid || !equal(*oid, kLoadableKeyOid)) return std::nullopt;
  auto tagged = in.take(kExplicit0);
  if (!tagged) return std::nullopt;
  Reader flag(*tagged);
  auto value = flag.take(kBoolean);
  if (!value || value->size() != 1 || (*value)[0] == 0 || !flag.empty()) return std::nullopt;
  auto parent = in.take(kInteger);
  if (!parent || !equal(*parent, kParent)) return std::nullopt;
  auto pub = in.take(kOctets);
  auto priv = in.take(kOctets);
  // The two presence tests must come first, as the sizedArea calls dereference pub and priv.
  if (!pub || !priv || !in.empty() || !sizedArea(*pub) || !sizedArea(*priv)) return std::nullopt;
  return TpmKeyFile{Bytes(pub->begin(), pub->end()), Bytes(priv->begin(), priv->end())};
}

}  // namespace qseal
