#include "proof.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <uriparser/Uri.h>

namespace qseal {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kMinJti = 8;
constexpr std::size_t kMaxJti = 128;
constexpr std::int64_t kFirstIat = 1;
constexpr std::int64_t kLastIat = 99999999999;
constexpr std::int64_t kMaxSkew = 150;

std::string_view textOf(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// RFC 3629 exactly: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t more;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i <= more) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k <= more; ++k)
      if (!isContinuation(p[i + k])) return false;
    i += more + 1;
  }
  return true;
}

// Code points of a text already known to be UTF-8.
std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !isContinuation(static_cast<unsigned char>(c));
  }));
}

// A JSON number as written: value = ±digits × 10^exponent, where digits has
// no leading or trailing zeros (empty for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nothing unless the whole token follows the RFC 8259 number grammar.
std::optional<Decimal> readDecimal(std::string_view token) {
  // Texts here are a few kilobytes, so an exponent beyond this decides
  // nothing more than the bound itself does.
  constexpr std::int64_t kExponentCap = 1'000'000'000;
  Decimal d;
  std::size_t i = 0;
  const std::size_t n = token.size();
  if (i < n && token[i] == '-') {
    d.negative = true;
    ++i;
  }
  const std::size_t intStart = i;
  if (i < n && token[i] == '0') {
    ++i;
  } else {
    while (i < n && isDigit(token[i])) ++i;
  }
  if (i == intStart) return std::nullopt;
  std::string digits(token.substr(intStart, i - intStart));
  std::int64_t fractionLength = 0;
  if (i < n && token[i] == '.') {
    const std::size_t fracStart = ++i;
    while (i < n && isDigit(token[i])) ++i;
    if (i == fracStart) return std::nullopt;
    digits.append(token.substr(fracStart, i - fracStart));
    fractionLength = static_cast<std::int64_t>(i - fracStart);
  }
  std::int64_t exponent = 0;
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (token[i] == '+' || token[i] == '-')) negativeExponent = token[i++] == '-';
    const std::size_t expStart = i;
    while (i < n && isDigit(token[i])) {
      exponent = std::min(kExponentCap, exponent * 10 + (token[i] - '0'));
      ++i;
    }
    if (i == expStart) return std::nullopt;
    if (negativeExponent) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{d.negative, {}, 0};
  const std::size_t last = digits.find_last_not_of('0');
  d.exponent = exponent - fractionLength + static_cast<std::int64_t>(digits.size() - 1 - last);
  d.digits = digits.substr(first, last - first + 1);
  return d;
}

// The exact value when it is a whole number within int64.
std::optional<std::int64_t> wholeValue(const Decimal& d) {
  if (d.digits.empty()) return 0;
  // With no trailing zeros left, a negative exponent always leaves a fraction.
  if (d.exponent < 0) return std::nullopt;
  if (static_cast<std::int64_t>(d.digits.size()) + d.exponent > 19) return std::nullopt;
  std::uint64_t magnitude = 0;  // at most 19 digits: below 2^64
  for (char c : d.digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  for (std::int64_t k = 0; k < d.exponent; ++k) magnitude *= 10;
  constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!d.negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// True for a number token whose value lies beyond the range of double.
bool overflowsDouble(std::string_view token) {
  const std::optional<Decimal> d = readDecimal(token);
  if (!d || d->digits.empty()) return false;
  double value = 0;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  if (result.ec != std::errc::result_out_of_range) return false;
  // Out of range either way; only a magnitude of at least one is an overflow.
  return static_cast<std::int64_t>(d->digits.size()) + d->exponent > 0;
}

// The JSON reader refuses a whole text for one number beyond the range of
// double, though such a text is valid JSON and an extra claim must not change
// the verdict. Each such token outside strings becomes null, which every
// check judges as it would the huge number: not a string, not an int64.
std::string withoutOverflow(std::string_view text) {
  auto numberChar = [](char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(n, j + 1);
      out.append(text.substr(i, j - i));
      i = j;
    } else if (numberChar(c)) {
      std::size_t j = i;
      while (j < n && numberChar(text[j])) ++j;
      const std::string_view token = text.substr(i, j - i);
      if (overflowsDouble(token))
        out += "null";
      else
        out.append(token);
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Builds the document like the reader's own DOM builder, but hands over the
// top-level member `exactName`, when it is a number written with a fraction
// or exponent, as an integer exactly when its written value is a whole int64:
// the double the reader makes would round 1700000000.0000000000001 to whole.
class ExactReader {
 public:
  ExactReader(Json& out, const char* exactName) : dom_(out, false), exactName_(exactName) {}

  bool null() {
    value();
    return dom_.null();
  }
  bool boolean(bool v) {
    value();
    return dom_.boolean(v);
  }
  bool number_integer(Json::number_integer_t v) {
    value();
    return dom_.number_integer(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    value();
    return dom_.number_unsigned(v);
  }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (value()) {
      if (std::optional<Decimal> d = readDecimal(text))
        if (std::optional<std::int64_t> whole = wholeValue(*d)) return dom_.number_integer(*whole);
    }
    return dom_.number_float(v, text);
  }
  bool string(Json::string_t& v) {
    value();
    return dom_.string(v);
  }
  bool binary(Json::binary_t& v) {
    value();
    return dom_.binary(v);
  }
  bool start_object(std::size_t n) {
    value();
    ++depth_;
    return dom_.start_object(n);
  }
  bool key(Json::string_t& name) {
    exactNext_ = depth_ == 1 && exactName_ != nullptr && name == exactName_;
    return dom_.key(name);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    value();
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  // True when this value is the one of `exactName`.
  bool value() { return std::exchange(exactNext_, false); }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const char* exactName_;
  int depth_ = 0;
  bool exactNext_ = false;
};

// The object a decoded half holds; malformedProof for anything else.
Json readObject(const Bytes& bytes, const char* exactName) {
  std::string_view text = textOf(bytes);
  // The reader would skip a byte-order mark; a verifier may not, so the
  // bytes to be signed must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) throw Refusal::malformedProof;
  // The reader takes a zero byte outside strings for the end of the text and
  // ignores what follows; no JSON text holds a raw zero byte anywhere.
  if (text.find('\0') != std::string_view::npos) throw Refusal::malformedProof;
  const std::string cleaned = withoutOverflow(text);
  Json out;
  ExactReader reader(out, exactName);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(cleaned.begin(), cleaned.end(), &reader);
  } catch (const Json::exception&) {
    parsed = false;
  }
  if (!parsed || !out.is_object()) throw Refusal::malformedProof;
  return out;
}

// The string member `name`, or nothing when absent or of another type.
const std::string* stringMember(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

struct Target {
  std::string origin;
  bool queryOrFragment = false;
};

std::string_view rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

// Scheme "://" host [":" port] of an absolute URL, the host as written and
// the port without leading zeros; nothing without a scheme or a host.
std::optional<Target> targetOf(const std::string& url) {
  UriUriA uri;
  const char* errorAt = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &errorAt) != URI_SUCCESS)
    return std::nullopt;
  struct Release {
    UriUriA* uri;
    ~Release() { uriFreeUriMembersA(uri); }
  } release{&uri};

  const std::string_view scheme = rangeText(uri.scheme);
  const std::string_view host = rangeText(uri.hostText);
  if (scheme.empty() || host.empty()) return std::nullopt;
  Target target;
  target.origin.append(scheme).append("://");
  // The parser drops the brackets of an IP literal; without them the literal
  // "[v1.example.com]" would give the origin of the host v1.example.com.
  const bool literal = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
  if (literal) target.origin += '[';
  target.origin.append(host);
  if (literal) target.origin += ']';
  // An empty port is no port (RFC 3986 section 6.2.3). The port stays text,
  // so twenty digits are simply no match rather than an overflow.
  std::string_view port = rangeText(uri.portText);
  if (!port.empty()) {
    const std::size_t significant = port.find_first_not_of('0');
    port = significant == std::string_view::npos ? std::string_view("0") : port.substr(significant);
    target.origin.append(":").append(port);
  }
  // uriparser gives an empty, non-null range for a bare "?" or "#".
  target.queryOrFragment = uri.query.first != nullptr || uri.fragment.first != nullptr;
  return target;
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

std::optional<Refusal> refusalFromCode(std::string_view text) {
  for (Refusal r : {Refusal::malformedProof, Refusal::wrongKey, Refusal::wrongSite, Refusal::wrongTime})
    if (code(r) == text) return r;
  return std::nullopt;
}

void ProofGuard::check(std::string_view input, std::int64_t now) const {
  if (input.size() > kMaxInput) throw Refusal::malformedProof;
  const std::size_t dot = input.find('.');
  if (dot == std::string_view::npos || input.find('.', dot + 1) != std::string_view::npos)
    throw Refusal::malformedProof;

  const std::optional<Bytes> headerBytes = Codec::fromB64url(input.substr(0, dot));
  if (!headerBytes || hasDuplicateKeys(textOf(*headerBytes))) throw Refusal::malformedProof;
  const Json header = readObject(*headerBytes, nullptr);

  const std::optional<Bytes> claimsBytes = Codec::fromB64url(input.substr(dot + 1));
  if (!claimsBytes || hasDuplicateKeys(textOf(*claimsBytes))) throw Refusal::malformedProof;
  const Json claims = readObject(*claimsBytes, "iat");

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
  Jwk named;
  for (const auto& [name, value] : jwk->items()) {
    if (!value.is_string()) throw Refusal::wrongKey;
    named.emplace(name, value.get<std::string>());
  }
  if (named != keyJwk) throw Refusal::wrongKey;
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

  const std::optional<Target> target = targetOf(*htu);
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
