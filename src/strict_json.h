// Strict JSON reading. nlohmann's reader accepts a few texts that are not one
// JSON value (a zero byte ends its input early), refuses some that are (a
// number beyond the range of double), rounds numbers it cannot hold, and
// lets a value nest deeper than later recursive code can bear. Every reader
// of untrusted JSON in the host goes through walkJson, which closes those
// gaps by the caller's rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qseal {

struct JsonRules {
  // Texts whose arrays and objects nest deeper are refused; the top-level
  // value is at depth 1.
  std::size_t maxDepth = std::numeric_limits<std::size_t>::max();
  // A UTF-8 byte-order mark before the text is skipped when true, refused
  // when false.
  bool byteOrderMark = true;
  // A number whose magnitude lies beyond the range of double reads as null
  // instead of refusing the whole text.
  bool hugeNumbersAsNull = false;
  // A number written with a fraction or exponent reads as an integer when its
  // written value is exactly a whole number within int64.
  bool exactWholeNumbers = false;
};

// The exact value of a JSON number token when it is a whole number within
// int64; nothing for a fraction, a larger magnitude or a token that does not
// follow the JSON number grammar.
std::optional<std::int64_t> wholeInt64(std::string_view token);

// True when `text` is UTF-8 as RFC 3629 defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view text);

// At text[at], a JSON string of printable ASCII with no escape, whose value
// is therefore its own text: that value, with `at` moved past its closing
// quote. Nothing for anything else (`at` then says nothing).
std::optional<std::string_view> plainStringAt(std::string_view text, std::size_t& at);

namespace strict_json_detail {

// The text the reader is to see: false when `text` is refused before
// reading; `buffer` holds the text when it had to be rewritten.
bool prepare(std::string_view& text, std::string& buffer, const JsonRules& rules);

// Passes nlohmann's SAX events on to `Inner`, applying the rules on depth and
// numbers; stops at the first error.
template <class Inner>
class RuledEvents {
 public:
  using Json = nlohmann::json;

  RuledEvents(Inner& inner, const JsonRules& rules) : inner_(inner), rules_(rules) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (rules_.exactWholeNumbers)
      if (const std::optional<std::int64_t> whole = wholeInt64(text)) return inner_.number_integer(*whole);
    return inner_.number_float(v, text);
  }
  bool string(Json::string_t& v) { return inner_.string(v); }
  bool binary(Json::binary_t& v) { return inner_.binary(v); }
  bool key(Json::string_t& name) { return inner_.key(name); }
  bool start_object(std::size_t n) { return deeper() && inner_.start_object(n); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && inner_.start_array(n); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool deeper() { return ++depth_ <= rules_.maxDepth; }

  Inner& inner_;
  const JsonRules& rules_;
  std::size_t depth_ = 0;
};

}  // namespace strict_json_detail

// Reads `text` as exactly one JSON value, handing its events to `events` (an
// nlohmann SAX handler). True when the text is one JSON value within the
// rules and `events` accepted every event; false otherwise, and then the
// events seen so far mean nothing. A raw zero byte is refused wherever it
// stands: no JSON text holds one.
template <class Events>
bool walkJson(std::string_view text, const JsonRules& rules, Events& events) {
  std::string buffer;
  if (!strict_json_detail::prepare(text, buffer, rules)) return false;
  strict_json_detail::RuledEvents<Events> ruled(events, rules);
  try {
    return nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &ruled);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The value of `text` as walkJson reads it, or nothing.
std::optional<nlohmann::json> readJson(std::string_view text, const JsonRules& rules = {});

}  // namespace qseal
