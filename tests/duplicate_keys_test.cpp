#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proof.h"

namespace qseal {
namespace {

struct ScanCase {
  const char* name;
  std::string text;
  bool repeated;  // what hasDuplicateKeys must answer
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class DuplicateKeys : public ::testing::TestWithParam<ScanCase> {};

TEST_P(DuplicateKeys, Answers) {
  const ScanCase& c = GetParam();
  EXPECT_EQ(ProofGuard::hasDuplicateKeys(c.text), c.repeated) << c.text;
}

std::string name(const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Utf8, DuplicateKeys, ::testing::Values(
    ScanCase{"Empty", "", false},
    ScanCase{"TwoByte", "{\"\xC3\xA9\":1,\"e\":2}", false},
    ScanCase{"ThreeByte", "{\"\xE2\x82\xAC\":1}", false},
    ScanCase{"FourByte", "{\"\xF0\x9F\x98\x80\":1}", false},
    ScanCase{"HighestCodePoint", "[\"\xF4\x8F\xBF\xBF\"]", false},
    ScanCase{"StrayContinuation", "{\"a\":\"\x80\"}", true},
    ScanCase{"InvalidByte", "{\"a\":1}\xFF", true},
    ScanCase{"OverlongSlash", "{\"a\":\"\xC0\xAF\"}", true},
    ScanCase{"OverlongThreeByte", "[\"\xE0\x80\xAF\"]", true},
    ScanCase{"OverlongFourByte", "[\"\xF0\x80\x80\xAF\"]", true},
    ScanCase{"Surrogate", "[\"\xED\xA0\x80\"]", true},
    ScanCase{"AboveUnicode", "[\"\xF4\x90\x80\x80\"]", true},
    ScanCase{"FiveByteForm", "[\"\xF8\x88\x80\x80\x80\"]", true},
    ScanCase{"TruncatedAtEnd", "[\"\xE2\x82", true},
    ScanCase{"TruncatedBeforeAscii", "[\"\xE2\x82\"]", true},
    // Outside any string too: the whole text must be UTF-8.
    ScanCase{"InvalidOutsideStrings", "{\xC3}", true}), name);

INSTANTIATE_TEST_SUITE_P(Repeats, DuplicateKeys, ::testing::Values(
    ScanCase{"Distinct", R"({"a":1,"b":2,"c":3})", false},
    ScanCase{"SameValue", R"({"a":1,"a":1})", true},
    ScanCase{"OtherValue", R"({"a":1,"b":2,"a":3})", true},
    ScanCase{"EscapedLetter", R"({"typ":1,"\u0074yp":2})", true},
    ScanCase{"EscapedBoth", R"({"\u0061":1,"\u0061":2})", true},
    ScanCase{"SolidusEscape", R"({"a/b":1,"a\/b":2})", true},
    ScanCase{"SurrogatePairEscape", "{\"\\ud83d\\ude00\":1,\"\xF0\x9F\x98\x80\":2}", true},
    ScanCase{"CaseDiffers", R"({"a":1,"A":2})", false},
    ScanCase{"TwoEmptyNames", R"({"":1,"":2})", true},
    ScanCase{"NestedSameName", R"({"a":{"a":{"a":1}}})", false},
    ScanCase{"OuterAfterNested", R"({"a":{"b":1},"b":2})", false},
    ScanCase{"ObjectsInOneArray", R"([{"a":1},{"a":1}])", false},
    ScanCase{"RepeatInNested", R"({"x":{"k":1,"k":2}})", true},
    ScanCase{"RepeatDeepInArrays", R"([[[{"a":[{"b":1,"b":1}]}]]])", true},
    ScanCase{"RepeatInsideJwk", R"({"typ":"t","jwk":{"x":"1","y":"2","x":"3"}})", true},
    ScanCase{"RepeatAfterEmptyArray", R"({"a":[],"a":1})", true},
    ScanCase{"RepeatAfterEmptyObject", R"({"a":{},"b":{},"a":1})", true},
    ScanCase{"RepeatAfterNestedArray", R"({"a":[[1,2],[3]],"b":0,"a":1})", true},
    ScanCase{"ArrayStringsAreValues", R"(["a","a",{"a":1}])", false},
    ScanCase{"ValuesRepeat", R"({"a":"v","b":"v"})", false},
    // A closer is not matched against its opener: "}" closes the array here,
    // and the comma that follows expects a name of the object again.
    ScanCase{"CloserNotMatched", R"({"a":[1},"a":2])", true},
    ScanCase{"CommaAtTopLevel", R"({"a":1},"a","a")", false},
    // Names are compared code point by code point: precomposed and combining
    // forms are different names.
    ScanCase{"CanonicalFormsDiffer", "{\"\xC3\xA9\":1,\"e\xCC\x81\":2}", false}), name);

INSTANTIATE_TEST_SUITE_P(StringTokens, DuplicateKeys, ::testing::Values(
    ScanCase{"StructureInValue", R"({"a":"{\"a\":1,}[]:","b":2})", false},
    ScanCase{"StructureInValueThenRepeat", R"({"a":"}],{[","a":2})", true},
    ScanCase{"EscapedQuoteInValue", R"({"a":"x\"y","b":"\"","c":1})", false},
    ScanCase{"EscapedBackslashBeforeClose", R"({"a":"\\","a":1})", true},
    ScanCase{"EscapedBackslashNoRepeat", R"({"a":"\\","b":"\\\\"})", false},
    ScanCase{"NameHoldsStructure", R"({"a,b":1,"a":2,"b":3})", false},
    ScanCase{"UnclosedValue", R"({"a":"abc)", true},
    ScanCase{"UnclosedName", R"({"abc)", true},
    ScanCase{"LastQuoteEscaped", R"({"a":"abc\")", true},
    ScanCase{"BackslashAtEnd", "{\"a\":\"abc\\", true},
    ScanCase{"LoneQuote", "\"", true},
    ScanCase{"ShortUnicodeEscape", R"({"\u12":1})", true},
    ScanCase{"NonHexUnicodeEscape", R"({"\uZZZZ":1})", true},
    ScanCase{"UnknownEscape", R"({"\q":1})", true},
    ScanCase{"LoneSurrogateEscape", R"({"\ud800":1})", true},
    ScanCase{"ControlCharInName", "{\"a\x01\":1}", true},
    ScanCase{"NulInName", std::string("{\"a\0\":1}", 8), true},
    // Values are not decoded: the reader that runs next refuses them.
    ScanCase{"ControlCharInValue", "{\"a\":\"\x01\"}", false},
    ScanCase{"BadEscapeInValue", R"({"a":"\uZZ"})", false}), name);

INSTANTIATE_TEST_SUITE_P(Shape, DuplicateKeys, ::testing::Values(
    ScanCase{"ClosersOnly", "]]}}]}", false},
    ScanCase{"LeftOpen", "{{[[{", false},
    ScanCase{"OpenAfterName", R"({"a":)", false},
    ScanCase{"NotJsonAtAll", "hello, world: 1 2 3", false},
    ScanCase{"ByteOrderMark", "\xEF\xBB\xBF{\"a\":1}", false},
    ScanCase{"WhiteSpaceBeforeName", "{ \n\t\"a\" : 1 ,\r \"a\":2}", true},
    ScanCase{"ColonIgnored", R"({"a""a":1})", false},
    ScanCase{"NumberBeforeName", R"({1 "a":1,"a":2})", true}), name);

// The walk keeps no call stack: nesting deeper than any recursion would
// survive is walked to the end, and a repeat at the bottom is still seen.
TEST(DuplicateKeysDepth, DeepNestingIsWalked) {
  constexpr int kDepth = 200000;
  std::string arrays(kDepth, '[');
  EXPECT_FALSE(ProofGuard::hasDuplicateKeys(arrays));

  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += "{\"a\":";
  EXPECT_FALSE(ProofGuard::hasDuplicateKeys(objects + "1"));
  EXPECT_TRUE(ProofGuard::hasDuplicateKeys(objects + "{\"b\":1,\"b\":2}"));
}

// Names are collected per object only while it is open: closing an object
// drops its names, so a sibling object starts afresh.
TEST(DuplicateKeysDepth, ManySiblingObjects) {
  std::string text = "[";
  for (int i = 0; i < 500; ++i) text += R"({"id":1,"v":[{"id":2}]},)";
  text += R"({"id":1}])";
  EXPECT_FALSE(ProofGuard::hasDuplicateKeys(text));
  text.insert(text.size() - 2, R"(,"id":3)");
  EXPECT_TRUE(ProofGuard::hasDuplicateKeys(text));
}

}  // namespace
}  // namespace qseal
