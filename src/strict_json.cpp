#include "strict_json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace qseal {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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

// The reader refuses a whole text for one number beyond the range of double,
// though such a text is valid JSON. Each such token outside strings becomes
// null, which a caller judges as it would the huge number: not a string, not
// an int64.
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

// True when no byte is below 0x20, above 0x7E or a backslash. Proofs and
// blobs are most of what is read, so eight bytes are judged at a time.
bool allPlain(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  std::size_t i = 0;
  std::uint64_t bad = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    const std::uint64_t slash = x ^ (kOnes * '\\');
    bad |= ((x - kOnes * 0x20) & ~x)            // a byte below 0x20
           | ((x + kOnes * (0x7F - 0x7E)) | x)  // a byte above 0x7E
           | ((slash - kOnes) & ~slash);        // a backslash
  }
  if ((bad & kHigh) != 0) return false;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
  }
  return true;
}

// Reads the texts most requests and proofs are, much faster than the
// general reader, which lexes character by character: objects, arrays, true,
// false, null, integers of at most 18 digits (within int64 whatever they
// are), strings of printable ASCII with no escape (so that a string's value
// is its text), and JSON white space. Every such text is JSON that every rule
// leaves as nlohmann's reader reads it, and the value built is the one its
// DOM reader builds: a non-negative integer unsigned, a negative one signed,
// the last of a repeated name counting. Nothing for any other text, which is
// then left to walkJson: this reader only ever refuses to decide.
class PlainReader {
 public:
  PlainReader(std::string_view text, std::size_t maxDepth) : text_(text), maxDepth_(maxDepth) {}

  std::optional<Json> read() {
    Json out;
    if (!value(out, 1)) return std::nullopt;
    skipSpace();
    if (at_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  // Deeper texts go to the general reader, which does not recurse.
  static constexpr std::size_t kOwnDepth = 32;

  bool more() const { return at_ < text_.size(); }
  char next() const { return text_[at_]; }
  void skipSpace() {
    while (more() && (next() == ' ' || next() == '\t' || next() == '\n' || next() == '\r')) ++at_;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(Json& out, std::size_t depth) {
    skipSpace();
    if (!more()) return false;
    switch (next()) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string_view s;
        if (!plain(s)) return false;
        out = std::string(s);
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return integer(out);
    }
  }

  bool object(Json& out, std::size_t depth) {
    if (depth > maxDepth_ || depth > kOwnDepth) return false;
    ++at_;
    out = Json::object();
    skipSpace();
    if (more() && next() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skipSpace();
      std::string_view name;
      if (!plain(name)) return false;
      skipSpace();
      if (!literal(":")) return false;
      // A repeated name's slot is found again and its value replaced.
      if (!value(out[std::string(name)], depth + 1)) return false;
      skipSpace();
      if (literal(",")) continue;
      return literal("}");
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth > maxDepth_ || depth > kOwnDepth) return false;
    ++at_;
    out = Json::array();
    skipSpace();
    if (more() && next() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      Json element;
      if (!value(element, depth + 1)) return false;
      out.push_back(std::move(element));
      skipSpace();
      if (literal(",")) continue;
      return literal("]");
    }
  }

  bool plain(std::string_view& out) {
    const auto found = plainStringAt(text_, at_);
    if (found) out = *found;
    return found.has_value();
  }

  bool integer(Json& out) {
    const bool negative = literal("-");
    const std::size_t first = at_;
    std::uint64_t magnitude = 0;
    while (more() && isDigit(next())) {
      if (at_ - first == 18) return false;
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(next() - '0');
      ++at_;
    }
    const std::size_t digits = at_ - first;
    if (digits == 0 || (digits > 1 && text_[first] == '0')) return false;
    // A fraction or an exponent is the general reader's.
    if (more() && (next() == '.' || next() == 'e' || next() == 'E')) return false;
    if (negative)
      out = -static_cast<std::int64_t>(magnitude);
    else
      out = magnitude;
    return true;
  }

  std::string_view text_;
  std::size_t maxDepth_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::string_view> plainStringAt(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t close = text.find('"', at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view value = text.substr(at + 1, close - at - 1);
  if (!allPlain(value)) return std::nullopt;
  at = close + 1;
  return value;
}

std::optional<std::int64_t> wholeInt64(std::string_view token) {
  const std::optional<Decimal> d = readDecimal(token);
  if (!d) return std::nullopt;
  return wholeValue(*d);
}

bool isUtf8(std::string_view text) {
  // Table 3-7 of the Unicode standard: each lead byte and the range its
  // first continuation byte may take; later ones are 80..BF.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t more;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;    // overlong below
      if (lead == 0xED) high = 0x9F;   // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;    // overlong below
      if (lead == 0xF4) high = 0x8F;   // beyond U+10FFFF above
    } else {
      return false;
    }
    if (n - i - 1 < more) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k <= more; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

namespace strict_json_detail {

bool prepare(std::string_view& text, std::string& buffer, const JsonRules& rules) {
  // The reader itself skips a byte-order mark; one who verifies the same
  // bytes may not.
  if (!rules.byteOrderMark && text.starts_with(kByteOrderMark)) return false;
  // The reader takes a zero byte outside strings for the end of the text and
  // ignores what follows.
  if (text.find('\0') != std::string_view::npos) return false;
  if (rules.hugeNumbersAsNull) {
    buffer = withoutOverflow(text);
    text = buffer;
  }
  return true;
}

}  // namespace strict_json_detail

std::optional<Json> readJson(std::string_view text, const JsonRules& rules) {
  if (std::optional<Json> plain = PlainReader(text, rules.maxDepth).read()) return plain;
  Json out;
  nlohmann::detail::json_sax_dom_parser<Json> dom(out, /*allow_exceptions=*/false);
  if (!walkJson(text, rules, dom)) return std::nullopt;
  return out;
}

}  // namespace qseal
