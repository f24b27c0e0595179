#include "proof.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "strict_json.h"
#include "url_origin.h"

namespace qseal {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kMinJti = 8;
constexpr std::size_t kMaxJti = 128;
constexpr std::int64_t kFirstIat = 1;
constexpr std::int64_t kLastIat = 99999999999;
constexpr std::int64_t kMaxSkew = 150;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Code points of a text already known to be UTF-8.
std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !isContinuation(static_cast<unsigned char>(c));
  }));
}

// The object a decoded half holds; malformedProof for anything else. A
// verifier may not skip a byte-order mark as the reader would, so the bytes
// to be signed must not carry one. A number too large for a double must not
// make a whole proof unreadable, and numbers ("iat" among them) are judged
// by their written value, not by the double the reader would round it to.
Json readObject(const Bytes& bytes) {
  constexpr JsonRules kHalfRules{.byteOrderMark = false, .hugeNumbersAsNull = true, .exactWholeNumbers = true};
  std::optional<Json> out = readJson(textOf(bytes), kHalfRules);
  if (!out || !out->is_object()) throw Refusal::malformedProof;
  return std::move(*out);
}

// The string member `name`, or nothing when absent or of another type.
const std::string* stringMember(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::string_view code(Refusal refusal) {
  switch (refusal) {
    case Refusal::malformedProof: return "malformed_proof";
    case Refusal::wrongKey: return "wrong_key";
    case Refusal::wrongSite: return "wrong_site";
    case Refusal::wrongTime: return "wrong_time";
  }
  return "malformed_proof";
}

void ProofGuard::check(std::string_view input, std::int64_t now) const {
  if (input.size() > kMaxInput) throw Refusal::malformedProof;
  const std::size_t dot = input.find('.');
  if (dot == std::string_view::npos || input.find('.', dot + 1) != std::string_view::npos)
    throw Refusal::malformedProof;

  const std::optional<Bytes> headerBytes = Codec::fromB64url(input.substr(0, dot));
  if (!headerBytes || hasDuplicateKeys(textOf(*headerBytes))) throw Refusal::malformedProof;
  const Json header = readObject(*headerBytes);

  const std::optional<Bytes> claimsBytes = Codec::fromB64url(input.substr(dot + 1));
  if (!claimsBytes || hasDuplicateKeys(textOf(*claimsBytes))) throw Refusal::malformedProof;
  const Json claims = readObject(*claimsBytes);

  checkHeader(header);
  checkClaims(claims, now);
}

void ProofGuard::checkHeader(const Json& header) const {
  if (header.size() != 3) throw Refusal::malformedProof;
  const std::string* typ = stringMember(header, "typ");
  if (typ == nullptr || *typ != "dpop+jwt") throw Refusal::malformedProof;
  const std::string* alg = stringMember(header, "alg");
  if (alg == nullptr || *alg != "ES256") throw Refusal::malformedProof;

  auto jwk = header.find("jwk");
  if (jwk == header.end() || !jwk->is_object()) throw Refusal::wrongKey;
  // Member by member against the key's own: names are unique in both, so
  // equal sizes and every member found equal is equality.
  bool same = jwk->size() == keyJwk.size();
  for (auto it = jwk->begin(); it != jwk->end(); ++it) {
    if (!it->is_string()) throw Refusal::wrongKey;
    auto own = keyJwk.find(it.key());
    same = same && own != keyJwk.end() && own->second == it->get_ref<const std::string&>();
  }
  if (!same) throw Refusal::wrongKey;
}

void ProofGuard::checkClaims(const Json& claims, std::int64_t now) const {
  const std::string* jti = stringMember(claims, "jti");
  if (jti == nullptr) throw Refusal::malformedProof;
  const std::size_t jtiLength = codePoints(*jti);
  if (jtiLength < kMinJti || jtiLength > kMaxJti) throw Refusal::malformedProof;

  const std::string* htm = stringMember(claims, "htm");
  if (htm == nullptr) throw Refusal::malformedProof;
  const auto& known = methods();
  if (std::find(known.begin(), known.end(), *htm) == known.end()) throw Refusal::malformedProof;

  const std::string* htu = stringMember(claims, "htu");
  if (htu == nullptr) throw Refusal::malformedProof;

  auto iatMember = claims.find("iat");
  if (iatMember == claims.end() || !iatMember->is_number_integer()) throw Refusal::malformedProof;
  if (iatMember->is_number_unsigned() &&
      iatMember->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Refusal::malformedProof;
  const std::int64_t iat = iatMember->get<std::int64_t>();

  const std::optional<UrlTarget> target = targetOf(*htu);
  if (!target) throw Refusal::wrongSite;
  if (std::find(origins.begin(), origins.end(), target->origin) == origins.end()) throw Refusal::wrongSite;
  if (target->queryOrFragment) throw Refusal::wrongSite;

  if (iat < kFirstIat || iat > kLastIat) throw Refusal::wrongTime;
  // iat is bounded, so these sums cannot overflow where now - iat could.
  if (now < iat - kMaxSkew || now > iat + kMaxSkew) throw Refusal::wrongTime;
}

bool ProofGuard::hasDuplicateKeys(std::string_view bytes) {
  try {
    if (!isUtf8(bytes)) return true;
    struct Open {
      bool object;
      std::set<std::string> names;
    };
    std::vector<Open> open;
    bool nameExpected = false;
    const std::size_t n = bytes.size();
    // Stepping by bytes is safe: every structural character is ASCII, and
    // no ASCII byte occurs inside a multi-byte UTF-8 sequence.
    for (std::size_t i = 0; i < n; ++i) {
      switch (bytes[i]) {
        case '{':
          open.push_back({true, {}});
          nameExpected = true;
          break;
        case '[':
          open.push_back({false, {}});
          nameExpected = false;
          break;
        case '}':
        case ']':
          if (!open.empty()) open.pop_back();
          nameExpected = false;
          break;
        case ',':
          nameExpected = !open.empty() && open.back().object;
          break;
        case '"': {
          std::size_t close = i + 1;
          for (;;) {
            if (close >= n) return true;
            if (bytes[close] == '"') break;
            close += bytes[close] == '\\' ? std::min<std::size_t>(2, n - close) : 1;
          }
          if (nameExpected) {
            if (open.empty() || !open.back().object) return true;
            const std::string_view raw = bytes.substr(i + 1, close - i - 1);
            // With no escape and no control character a name is its own text
            // (the whole text is UTF-8 already), so the reader need not say so.
            if (std::all_of(raw.begin(), raw.end(),
                            [](char c) { return c != '\\' && static_cast<unsigned char>(c) >= 0x20; })) {
              if (!open.back().names.emplace(raw).second) return true;
              nameExpected = false;
              i = close;
              break;
            }
            std::string wrapped = "[";
            wrapped.append(bytes.substr(i, close - i + 1)).append("]");
            const Json decoded = Json::parse(wrapped, nullptr, false);
            if (decoded.is_discarded() || !decoded.is_array() || decoded.empty() || !decoded.front().is_string())
              return true;
            if (!open.back().names.insert(decoded.front().get<std::string>()).second) return true;
            nameExpected = false;
          }
          i = close;
          break;
        }
        default:
          break;
      }
    }
    return false;
  } catch (...) {
    return true;
  }
}

const std::vector<std::string_view>& ProofGuard::methods() {
  static const std::vector<std::string_view> all{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  return all;
}

}  // namespace qseal
