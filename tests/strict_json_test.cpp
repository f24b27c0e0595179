#include "strict_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qseal {
namespace {

using Json = nlohmann::json;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ReadCase {
  const char* what;
  std::string text;
  JsonRules rules;
  std::optional<std::string> want;  // the JSON text of the expected value; nothing when refused
};

TEST(StrictJson, ReadsByTheRules) {
  const JsonRules plain;
  const JsonRules noMark{.byteOrderMark = false};
  const JsonRules huge{.hugeNumbersAsNull = true};
  const JsonRules exact{.exactWholeNumbers = true};
  const std::vector<ReadCase> cases{
      {"object", R"({"a":[1,"b",null]})", plain, R"({"a":[1,"b",null]})"},
      {"scalar at the top", "7", plain, "7"},
      // The reader alone stops at a zero byte outside strings and accepts what precedes it.
      {"zero byte after the value", std::string("{\"a\":1}\0{", 9), plain, std::nullopt},
      {"zero byte inside a string", std::string("{\"a\":\"x\0y\"}", 11), huge, std::nullopt},
      {"zero byte only", std::string(1, '\0'), plain, std::nullopt},
      {"escaped zero is a character", R"({"a":"\u0000"})", plain, R"({"a":"\u0000"})"},
      {"mark skipped", "\xEF\xBB\xBF{}", plain, "{}"},
      {"mark refused", "\xEF\xBB\xBF{}", noMark, std::nullopt},
      {"mark inside a string kept", "{\"a\":\"\xEF\xBB\xBF\"}", noMark, "{\"a\":\"\xEF\xBB\xBF\"}"},
      {"half a mark", "\xEF\xBB{}", plain, std::nullopt},
      {"depth at the limit", nested(3), JsonRules{.maxDepth = 3}, nested(3)},
      {"depth past the limit", nested(4), JsonRules{.maxDepth = 3}, std::nullopt},
      {"objects count as arrays do", R"({"a":{"b":[]}})", JsonRules{.maxDepth = 2}, std::nullopt},
      {"siblings are no depth", "[[],[],[[]]]", JsonRules{.maxDepth = 3}, "[[],[],[[]]]"},
      {"brackets in strings are no depth", R"(["[[[\"{{{"])", JsonRules{.maxDepth = 1}, R"(["[[[\"{{{"])"},
      {"scalar under a zero limit", "true", JsonRules{.maxDepth = 0}, "true"},
      {"huge number refused", R"({"a":1e400})", plain, std::nullopt},
      {"huge number as null", R"({"a":1e400,"b":-1E+309,"c":"1e400","d":1e308})", huge,
       R"({"a":null,"b":null,"c":"1e400","d":1e308})"},
      // Below the smallest double is not beyond the range: it reads as zero.
      {"tiny number stays", R"([1e-400])", huge, "[0.0]"},
      {"huge number in an invalid text", R"({"a":1e400,})", huge, std::nullopt},
      {"not JSON", "{'a':1}", huge, std::nullopt},
      {"trailing text", "{} {}", plain, std::nullopt},
      {"comment", "{} // x", plain, std::nullopt},
      {"invalid UTF-8 in a string", "[\"\xC0\xAF\"]", plain, std::nullopt},
      {"lone surrogate escape", R"(["\ud800"])", plain, std::nullopt},
  };
  for (const ReadCase& c : cases) {
    const std::optional<Json> got = readJson(c.text, c.rules);
    if (!c.want) {
      EXPECT_FALSE(got) << c.what << ": " << got->dump();
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->dump(), Json::parse(*c.want).dump()) << c.what;
  }
  // Exact whole numbers become integers; everything else keeps the reader's type.
  const std::optional<Json> numbers =
      readJson(R"([1.7e9, 1700000000.0000000000001, 1.5, 20e-1, -0.0, 1e19, 7, -7])", exact);
  ASSERT_TRUE(numbers);
  const std::vector<bool> integral{true, false, false, true, true, false, true, true};
  for (std::size_t i = 0; i < integral.size(); ++i)
    EXPECT_EQ((*numbers)[i].is_number_integer(), integral[i]) << (*numbers)[i].dump();
  EXPECT_EQ((*numbers)[0].get<std::int64_t>(), 1700000000);
  EXPECT_EQ((*numbers)[3].get<std::int64_t>(), 2);
}

// Equal values of equal kinds all the way down: 5 unsigned and 5 signed
// compare equal as values, but a caller that asks the kind sees a difference.
bool sameKinds(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !sameKinds(*it, b.at(it.key()))) return false;
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sameKinds(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// The texts requests and proofs usually are, and their near neighbours:
// whatever path reads them, each reads to nlohmann's value, of nlohmann's
// kinds, or is refused where nlohmann refuses it.
TEST(StrictJson, CommonTextsReadAsNlohmannReadsThem) {
  const std::vector<std::string> texts{
      R"({"id":2,"op":"sign","site":"https://a.example","kid":"AbC-_9","input":"eyJ.eyJ"})",
      " { \"a\" : [ 1 , -2 , 0 , -0 , true , false , null , { } , [ ] ] }\r\n\t",
      R"({"a":1,"a":{"b":2},"c":[{"a":3}],"a":"last"})",
      R"({"big":999999999999999999,"bigger":9999999999999999999,"neg":-999999999999999999})",
      R"({"huge":18446744073709551616,"neg":-9223372036854775809})",
      R"({"f":1.5,"e":1e3,"E":2E-2,"z":0.0})",
      R"({"esc":"a\/b","u":"\u00e9","raw":"é"})",
      R"({"long":"abcdefghijklmnopqrstuvwxyz0123456789-_.~ABCDEFGHIJKLMNOPQRSTUVWXYZ"})",
      R"({"long":"abcdefghijklmno\/pqrstuvwxyz"})", R"({"long":"abcdefghijklméopqrstuvwxyz"})",
      "{\"long\":\"abcdefghijklm\x01opqrstuvwxyz\"}", "{\"long\":\"abcdefghijklm\x7fopqrstuvwxyz\"}",
      R"({"x":01})", R"({"x":-})", R"({"x":1-})", R"({"x":.5})", R"({"x":tru})", R"({"x":nul})",
      R"({"x":1,})", R"([1,])", R"({"x" 1})", R"({x:1})", R"({"x":1}})", R"({"x":1} [])", R"("plain")",
      "{\"del\":\"\x7f\"}", "[" + std::string(40, '[') + std::string(41, ']'), "{\"a\":\"tab\there\"}", "", " ", "[", "{",
  };
  for (const std::string& text : texts) {
    const Json reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const std::optional<Json> read = readJson(text);
    EXPECT_EQ(read.has_value(), !reference.is_discarded()) << text;
    if (read && !reference.is_discarded()) {
      EXPECT_TRUE(sameKinds(*read, reference)) << text << " -> " << read->dump();
    }
  }
  // Depth counts the same way by either path.
  for (std::size_t depth : {std::size_t{1}, std::size_t{2}, std::size_t{40}}) {
    EXPECT_TRUE(readJson(nested(depth), JsonRules{.maxDepth = depth})) << depth;
    EXPECT_FALSE(readJson(nested(depth + 1), JsonRules{.maxDepth = depth})) << depth;
    EXPECT_FALSE(readJson("{\"a\":" + nested(depth) + "}", JsonRules{.maxDepth = depth})) << depth;
  }
}

TEST(StrictJson, WholeInt64ReadsTheWrittenValue) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
      {"0", 0},
      {"-0", 0},
      {"0.000e5", 0},
      {"12", 12},
      {"1.2e1", 12},
      {"120e-1", 12},
      {"1200E-2", 12},
      {"9223372036854775807", kMax},
      {"9223372036854775807.000", kMax},
      {"922337203685477580.7e1", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", kMin},
      {"-9223372036854775808e0", kMin},
      {"-9223372036854775809", std::nullopt},
      // A double would round these to whole numbers.
      {"1700000000.0000000000001", std::nullopt},
      {"12.5", std::nullopt},
      {"1e-1", std::nullopt},
      {"1e19", std::nullopt},
      {"1e999999999999", std::nullopt},
      {"0e999999999999", 0},
      // Only the JSON number grammar.
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x10", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(wholeInt64(token), want) << '"' << token << '"';
}

TEST(StrictJson, Utf8AsRfc3629) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"", true},
      {"plain ASCII {\"}", true},
      {std::string("zero \0 byte", 11), true},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},  // é € 😀 U+10FFFF
      {"\xC0\xAF", false},                                                 // overlong "/"
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xED\x9F\xBF", true},       // the last code point before them
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},              // a lone continuation
      {"\xC3", false},              // cut short at the end
      {"\xE2\x82", false},
      {"\xE2\x82x", false},         // cut short before ASCII
      {"\xFF", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isUtf8(text), want) << testing::PrintToString(text);
}

// An event handler that refuses stops the reading: nothing is accepted on
// the strength of a partial walk.
TEST(StrictJson, WalkStopsWhereTheHandlerRefuses) {
  struct RefuseStrings : nlohmann::detail::json_sax_dom_parser<Json> {
    using json_sax_dom_parser::json_sax_dom_parser;
    int strings = 0;
    bool string(Json::string_t&) { return ++strings < 2; }
  };
  Json sink;
  RefuseStrings first(sink, false);
  EXPECT_TRUE(walkJson(R"(["a", 1])", JsonRules{}, first));
  RefuseStrings second(sink, false);
  EXPECT_FALSE(walkJson(R"(["a", "b", 1])", JsonRules{}, second));
  EXPECT_EQ(second.strings, 2);
}

}  // namespace
}  // namespace qseal
