/*
 * Tests the text form of a session key record from both sides: what encodeRecord writes, and which
 * texts decodeRecord accepts or refuses. Texts go through read, which passes them to decodeRecord,
 * and an empty optional stands for an unreadable text. Round-trip tests start from a record built
 * in memory and expect an equal one back, while the table tests pair hand-written JSON with a
 * wanted value or with refusal. The nlohmann parser serves as a second opinion on the encoder's
 * output. The tests share the sample record but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record.h"

namespace qseal {
namespace {

using Json = nlohmann::json;

std::optional<SessionKey> read(const std::string& text) { return decodeRecord(text); }

// The first origin is repeated as the third on purpose, so code that sorted the list or dropped
// duplicates would fail the comparisons. The blob holds "/", which JSON may write escaped or bare.
// Four values are given and maker is left at its default, which the maker test relies on.
SessionKey sample() {
  return SessionKey{"AbCdEfGhIjKlMnOpQrStUv", {"https://a.example", "http://localhost:8080", "https://a.example"},
                    1700000000123, "QUJD/+9xyz=="};
}

TEST(RecordTest, RoundTripKeepsEveryField) {
  std::vector<SessionKey> records{sample()};
  // Both ends of the 64-bit range are used because a detour through a double would lose them: a
  // double has 53 bits of precision, and the maximum, 2^63 - 1, needs 63.
  for (std::int64_t created : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()}) {
    SessionKey r = sample();
    r.created = created;
    records.push_back(r);
  }
  SessionKey empty{"", {}, 5, ""};  // decoding checks types only
  records.push_back(empty);
  for (const SessionKey& record : records) {
    const std::optional<SessionKey> back = read(encodeRecord(record));
    // An ASSERT leaves the test at the first unreadable record, so the dereference below never
    // meets an empty optional. The encoded text is printed to show which record failed.
    ASSERT_TRUE(back) << encodeRecord(record);
    EXPECT_EQ(*back, record);
  }
}

TEST(RecordTest, EncodingIsOneCompactObjectWithTheFourMembers) {
  const std::string text = encodeRecord(sample());
  // This works as a test of compactness because none of the sample's values contains white space,
  // so any found would have to come from the layout. A sample with a space in a value would break
  // it.
  EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos) << text;
  const Json parsed = Json::parse(text);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed["kid"], "AbCdEfGhIjKlMnOpQrStUv");
  EXPECT_EQ(parsed["origins"], Json::array({"https://a.example", "http://localhost:8080", "https://a.example"}));
  // The value check alone would not be enough: a double holds 1700000000123 exactly, and get would
  // convert it back to the same integer. This line rules out a floating-point spelling.
  EXPECT_TRUE(parsed["created"].is_number_integer());
  EXPECT_EQ(parsed["created"].get<std::int64_t>(), 1700000000123);
  EXPECT_EQ(parsed["blob"], "QUJD/+9xyz==");
}

// Texts that a reader must take for the sample record, whatever their form.
TEST(RecordTest, FormsThatReadAsTheSameRecord) {
  const std::vector<std::string> texts{
      R"({"blob":"QUJD/+9xyz==","created":1700000000123,"kid":"AbCdEfGhIjKlMnOpQrStUv","origins":["https://a.example","http://localhost:8080","https://a.example"]})",
      // another member order, white space, escaped "/" and a fifth member of any kind
      R"( { "kid" : "AbCdEfGhIjKlMnOpQrStUv", "origins": ["https:\/\/a.example", "http:\/\/localhost:8080", "https://a.example"],
           "created": 1700000000123, "extra": {"nested": [1, 2]}, "blob": "QUJD\/+9xyz==", "Blob": 7 } )",
      R"({"kid":"AbCdEfGhIjKlMnOpQrStUv","origins":["https://a.example","http://localhost:8080","https://a.example"],"created":1700000000123,"blob":"QUJD/+9xyz==","note":null})",
      // \u escapes are the same characters
      R"({"kid":"AbCdEfGhIjKlMnOpQrStU\u0076","origins":["https://a.example","http://localhost:8080","https://a.example"],"created":1700000000123,"blob":"QUJD/+9xyz=="})",
  };
  for (const std::string& text : texts) {
    const std::optional<SessionKey> record = read(text);
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(*record, sample()) << text;
  }
}

TEST(RecordTest, CreatedAtTheEdgesOfInt64) {
  struct Case {
    const char* created;
    // Empty means that the whole text must be refused, not that created falls back to some
    // default.
    std::optional<std::int64_t> value;
  };
  // The JSON library keeps 2^63 as an unsigned integer and turns 2^64 into a floating-point
  // number, so values just past the range arrive in different forms and all must be refused. 1.0
  // and 1e3 are whole numbers by value but not integers by spelling, and they are refused as well.
  const std::vector<Case> cases{
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-1", -1},
      {"0", 0},
      {"9223372036854775808", std::nullopt},   // 2^63
      {"18446744073709551615", std::nullopt},  // 2^64 - 1
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1e400", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    // The case's text is pasted in unquoted, as raw JSON, so one table can hold numbers, a quoted
    // "1", true and an array. For "-1" the text ends in "created":-1}.
    const std::string text = std::string(R"({"kid":"k","origins":["https://a.example"],"blob":"","created":)") +
                             c.created + "}";
    const std::optional<SessionKey> record = read(text);
    // Comparing the two has_value results first covers both directions, a wrong refusal and a
    // wrong acceptance. It also makes *c.value valid below, since a record is then present exactly
    // when a value is wanted.
    ASSERT_EQ(record.has_value(), c.value.has_value()) << c.created;
    if (record) {
      EXPECT_EQ(record->created, *c.value) << c.created;
    }
  }
}

TEST(RecordTest, UnreadableTexts) {
  // From the trailing-text cases on, each entry departs in one respect from a text that reads
  // well, so a failure points to a single rule. Keep that when adding cases: with two faults in
  // one text, the second would hide a lost check for the first.
  const std::vector<std::string> texts{
      "",
      " ",
      "not json",
      "[]",
      "\"text\"",
      "null",
      "{",
      R"({"kid":"k","origins":["https://a.example"],"created":1,"blob":"QQ=="} trailing)",
      R"({"kid":"k","origins":["https://a.example"],"created":1,"blob":"QQ=="}{})",
      // a member missing
      R"({"origins":["https://a.example"],"created":1,"blob":"QQ=="})",
      R"({"kid":"k","created":1,"blob":"QQ=="})",
      R"({"kid":"k","origins":["https://a.example"],"blob":"QQ=="})",
      R"({"kid":"k","origins":["https://a.example"],"created":1})",
      // a member null
      R"({"kid":null,"origins":["https://a.example"],"created":1,"blob":"QQ=="})",
      R"({"kid":"k","origins":null,"created":1,"blob":"QQ=="})",
      R"({"kid":"k","origins":["https://a.example"],"created":null,"blob":"QQ=="})",
      R"({"kid":"k","origins":["https://a.example"],"created":1,"blob":null})",
      // a member of the wrong type
      R"({"kid":7,"origins":["https://a.example"],"created":1,"blob":"QQ=="})",
      R"({"kid":"k","origins":"https://a.example","created":1,"blob":"QQ=="})",
      R"({"kid":"k","origins":["https://a.example",3],"created":1,"blob":"QQ=="})",
      R"({"kid":"k","origins":[null],"created":1,"blob":"QQ=="})",
      R"({"kid":"k","origins":["https://a.example"],"created":1,"blob":["QQ=="]})",
      // names match case-sensitively
      R"({"Kid":"k","origins":["https://a.example"],"created":1,"blob":"QQ=="})",
      // not UTF-8
      "{\"kid\":\"k\xff\",\"origins\":[\"https://a.example\"],\"created\":1,\"blob\":\"QQ==\"}",
  };
  for (const std::string& text : texts) EXPECT_FALSE(read(text)) << text;
}

TEST(RecordTest, AZeroByteDoesNotEndTheText) {
  // The JSON reader alone would stop at the zero byte and accept the object.
  std::string text = R"({"kid":"k","origins":["https://a.example"],"created":1,"blob":"QQ=="})";
  // The zero byte is appended as a string with an explicit length. Written inside a literal, it
  // would end the literal for operator+= and nothing would be added.
  text += std::string(1, '\0') + "x";
  EXPECT_FALSE(read(text));
}

// A name given twice counts with its last value, as in the document the
// reader builds; names inside other values are no members of the record.
TEST(RecordTest, TheLastOfARepeatedNameCounts) {
  // The members that most cases leave alone. It has no leading comma and no closing brace, so each
  // case supplies both around it.
  const std::string rest = R"("created":1,"blob":"QQ==")";
  struct Case {
    std::string text;
    std::optional<SessionKey> want;
  };
  // The type is judged on the last value only: kid 7 followed by "k" reads as "k", while "k"
  // followed by 7 is refused. A repeated list replaces the earlier one and is not joined to it, so
  // origins a and b followed by c give c alone. A complete record nested under "x" does not count,
  // because the outer object then lacks all the members.
  const std::vector<Case> cases{
      {R"({"kid":7,"kid":"k","origins":["https://a.example"],)" + rest + "}",
       SessionKey{"k", {"https://a.example"}, 1, "QQ=="}},
      {R"({"kid":"k","kid":7,"origins":["https://a.example"],)" + rest + "}", std::nullopt},
      {R"({"kid":"j","kid":"k","origins":["https://a.example"],)" + rest + "}",
       SessionKey{"k", {"https://a.example"}, 1, "QQ=="}},
      {R"({"kid":"k","origins":["https://a.example","https://b.example"],"origins":["https://c.example"],)" + rest +
           "}",
       SessionKey{"k", {"https://c.example"}, 1, "QQ=="}},
      {R"({"kid":"k","origins":[1],"origins":["https://c.example"],)" + rest + "}",
       SessionKey{"k", {"https://c.example"}, 1, "QQ=="}},
      {R"({"kid":"k","origins":["https://c.example"],"origins":{"0":"https://c.example"},)" + rest + "}",
       std::nullopt},
      {R"({"kid":"k","origins":[],"origins":[["https://c.example"]],)" + rest + "}", std::nullopt},
      {R"({"kid":"k","origins":[{"kid":"x"}],)" + rest + "}", std::nullopt},
      {R"({"kid":"k","origins":["https://a.example"],"created":1,"created":-2,"blob":"QQ=="})",
       SessionKey{"k", {"https://a.example"}, -2, "QQ=="}},
      {R"({"kid":"k","origins":["https://a.example"],"created":1,"created":1.0,"blob":"QQ=="})", std::nullopt},
      {R"({"kid":"k","origins":["https://a.example"],"created":1,"blob":"QQ==","blob":"Qg=="})",
       SessionKey{"k", {"https://a.example"}, 1, "Qg=="}},
      {R"({"kid":"k","origins":["https://a.example"],"created":1,"blob":"QQ==","blob":null})", std::nullopt},
      {R"({"x":{"kid":"k","origins":["https://a.example"],"created":1,"blob":"QQ=="}})", std::nullopt},
      {R"({"kid":"k","x":{"kid":7,"origins":3,"created":"1","blob":[]},"origins":["https://a.example"],)" + rest + "}",
       SessionKey{"k", {"https://a.example"}, 1, "QQ=="}},
      {R"({"x":[{"kid":7}],"kid":"k","origins":["https://a.example"],)" + rest + "}",
       SessionKey{"k", {"https://a.example"}, 1, "QQ=="}},
  };
  for (const Case& c : cases) {
    const std::optional<SessionKey> got = read(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// The pruning reader reads the layout encodeRecord writes on its own, and
// leaves every other text to the JSON reader: texts in that layout, or one
// step from it, must read as the JSON reader reads them.
TEST(RecordTest, TheWrittenLayoutReadsAsTheReaderReadsIt) {
  // Builds the text with its members in alphabetical order and no white space. The arguments are
  // pasted in without escaping, so a case can place a broken escape or a raw control byte exactly
  // where it wants. The origins argument is the inside of the brackets and must bring its own
  // quotes and commas; an empty one gives an empty list.
  auto layout = [](const std::string& blob, const std::string& created, const std::string& kid,
                   const std::string& origins) {
    return R"({"blob":")" + blob + R"(","created":)" + created + R"(,"kid":")" + kid + R"(","origins":[)" + origins +
           "]}";
  };
  const std::string origin = R"("https://a.example")";
  struct Case {
    std::string text;
    // Only acceptance is compared in this table; the values behind two of the harder forms are
    // checked after the loops.
    bool readable;
  };
  // The number cases sit around two limits: 10000000000000000000 is too large for a signed 64-bit
  // integer but fits an unsigned one, and 99999999999999999999 fits neither. "01", "+1" and a lone
  // "-" are not JSON numbers at all. A kid ending in one backslash escapes its own closing quote,
  // so the string runs on into the next member, whereas two backslashes are one escaped character.
  // The byte 0x7F may stand raw in a JSON string, unlike a tab or a newline.
  const std::vector<Case> cases{
      {layout("QQ==", "1", "k", origin), true},
      {layout("", "0", "", ""), true},
      {layout("QQ==", "1", "k", origin + "," + R"("https://b.example")"), true},
      {layout("QQ==", "9223372036854775807", "k", origin), true},
      {layout("QQ==", "-9223372036854775808", "k", origin), true},
      {layout("QQ==", "-0", "k", origin), true},
      {layout("QQ==", "9223372036854775808", "k", origin), false},
      {layout("QQ==", "-9223372036854775809", "k", origin), false},
      {layout("QQ==", "10000000000000000000", "k", origin), false},
      {layout("QQ==", "99999999999999999999", "k", origin), false},
      {layout("QQ==", "-99999999999999999999", "k", origin), false},
      {layout("QQ==", "01", "k", origin), false},
      {layout("QQ==", "-", "k", origin), false},
      {layout("QQ==", "", "k", origin), false},
      {layout("QQ==", "1.0", "k", origin), false},
      {layout("QQ==", "1e3", "k", origin), false},
      {layout("QQ==", "+1", "k", origin), false},
      // Strings whose value is not their text, or that are not JSON strings.
      {layout(R"(Q\"Q)", "1", "k", origin), true},
      {layout(R"(Q\u0051)", "1", "k\\\\", origin), true},
      {layout("QQ==", "1", "k\\u00e9", R"("https://\u00e9.example")"), true},
      {layout("QQ==", "1", "k\\", origin), false},
      {layout("QQ==", "1", "k\\x", origin), false},
      {layout("Q\\ud800Q", "1", "k", origin), false},
      {layout("QQ==", "1", "k\xC3\xA9", origin), true},
      {layout("QQ==", "1", "k\xC3", origin), false},
      {layout("Q\tQ", "1", "k", origin), false},
      {layout("QQ==", "1", "k", R"("https://a.example\n")"), true},
      {layout("QQ==", "1", "k", "\"https://a.example\n\""), false},
      {layout("QQ==", "1", "k", "\"\x7F\""), true},
      {layout(std::string("Q\0Q", 3), "1", "k", origin), false},
      // The layout's punctuation, one step off.
      {layout("QQ==", "1", "k", origin) + " ", true},
      {layout("QQ==", "1", "k", origin) + "\n\n", true},
      {" " + layout("QQ==", "1", "k", origin), true},
      {"\xEF\xBB\xBF" + layout("QQ==", "1", "k", origin), true},
      {layout("QQ==", "1", "k", origin) + "}", false},
      {layout("QQ==", "1", "k", origin + ","), false},
      {layout("QQ==", "1", "k", "," + origin), false},
      {layout("QQ==", "1", "k", origin + origin), false},
      {layout("QQ==", "1", "k", "7"), false},
      {layout("QQ==", "1", "k", "[]"), false},
      {R"({"blob":"QQ==","created":1,"kid":"k","origins":["https://a.example"],"kid":7})", false},
      {R"({"blob":"QQ==","created":1,"kid":"k","origins":["https://a.example"],"x":0})", true},
      {R"({"blob":"QQ==","created":1,"kid":"k","origins":"https://a.example"})", false},
      {R"({"blob":"QQ==","created":1,"kid":"k"})", false},
      {R"({"blob":"QQ==", "created":1,"kid":"k","origins":[]})", true},
      {R"({"blob":"QQ==","created":1,"kid":"k","origins":[]]})", false},
      {R"({"blob":"QQ==","created":1,"kid":"k","origins":[])", false},
      {R"({"blob":"QQ==","created":1,"kid":"k","origins":)", false},
      {R"({"blob":"QQ==")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text).has_value(), c.readable) << c.text;
  // Every byte at every place of a blob long enough to be judged in words;
  // read() holds the two readers to the same answer.
  for (int byte = 0; byte < 256; ++byte) {
    // Seventeen places are two runs of eight bytes and one byte over, so the changed byte visits
    // every position of both runs and the tail as well.
    for (std::size_t at = 0; at < 17; ++at) {
      std::string blob(17, 'Q');
      blob[at] = static_cast<char>(byte);
      // Plain bytes stand for themselves inside a JSON string: the 95 from space to "~", less the
      // quote and the backslash, which leaves 93. The quote would end the string and the backslash
      // would start an escape.
      const bool plain = byte >= 0x20 && byte <= 0x7E && byte != '\\' && byte != '"';
      if (plain) {
        EXPECT_TRUE(read(layout(blob, "1", "k", origin))) << byte << " at " << at;
      } else {
        read(layout(blob, "1", "k", origin));
      }
    }
  }
  // The minimum has no positive counterpart in 64 bits, so a reader that built 9223372036854775808
  // first and then negated it would overflow. The value is checked here because the table above
  // only asks whether the text is readable.
  const std::optional<SessionKey> edge = read(layout("QQ==", "-9223372036854775808", "k", origin));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->created, std::numeric_limits<std::int64_t>::min());
  const std::optional<SessionKey> escaped = decodeRecord(layout("QQ==", "1", "k\\u00e9\\/", origin));
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->kid, "k\xC3\xA9/");
}

}  // namespace
}  // namespace qseal

namespace qseal {
namespace {

// The maker is a member of its own: absent in a record no caller made (so
// such a record is written as before), kept as written otherwise, and never
// read from a value that is not a string, which would open the key to all.
TEST(RecordTest, TheMakerTravelsWithTheRecord) {
  // The last maker contains quotes, a backslash and a two-byte UTF-8 character, so it survives
  // only if the encoder escapes it and the decoder undoes that.
  for (const std::string maker : {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "seal@example.org",
                                  "{6c5f1a2b-0d3e-4f56-9a7b-8c9d0e1f2a3b}", "\"quoted\\\" \xC3\xA9"}) {
    SessionKey record = sample();
    record.maker = maker;
    const std::string text = encodeRecord(record);
    EXPECT_EQ(Json::parse(text).size(), 5u) << text;
    // An optional is compared with a plain record here, and an empty optional equals no record, so
    // an unreadable text fails the check without being dereferenced.
    EXPECT_EQ(read(text), record) << text;
  }
  EXPECT_EQ(Json::parse(encodeRecord(sample())).count("maker"), 0u);

  // This ends in a comma and origins has none, so a maker placed between them must bring its own
  // trailing comma. That place is also its alphabetical one, between kid and origins.
  const std::string head = R"({"blob":"QQ==","created":1,"kid":"k",)";
  const std::string origins = R"("origins":["https://a.example"])";
  struct Case {
    std::string text;
    std::optional<std::string> maker;  // nothing: unreadable
  };
  // An absent maker and an empty one both read as "", but null is not taken for absence and makes
  // the text unreadable. Repeats follow the last-value rule here too: "x@y" and then 1 is refused,
  // 1 and then "x@y" is accepted. The final two cases have a missing and a doubled comma, so they
  // are not JSON.
  const std::vector<Case> cases{
      {head + origins + "}", ""},
      {head + R"("maker":"x@y",)" + origins + "}", "x@y"},
      {head + R"("maker":"",)" + origins + "}", ""},
      {head + origins + R"(,"maker":"x@y"})", "x@y"},
      {head + R"("maker":"x\/y@z",)" + origins + "}", "x/y@z"},
      {head + R"("maker":7,)" + origins + "}", std::nullopt},
      {head + R"("maker":null,)" + origins + "}", std::nullopt},
      {head + R"("maker":true,)" + origins + "}", std::nullopt},
      {head + R"("maker":["x@y"],)" + origins + "}", std::nullopt},
      {head + R"("maker":{"a":"x@y"},)" + origins + "}", std::nullopt},
      {head + R"("maker":"x@y",)" + origins + R"(,"maker":1})", std::nullopt},
      {head + R"("maker":1,)" + origins + R"(,"maker":"x@y"})", "x@y"},
      {head + R"("Maker":7,)" + origins + "}", ""},
      {head + R"("maker":"x@y")" + origins + "}", std::nullopt},
      {head + R"("maker":"x@y",,)" + origins + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SessionKey> record = read(c.text);
    // Readability is settled before the value, so a maker of the wrong type must make the whole
    // record unreadable; a record that came back with an empty maker would fail here.
    ASSERT_EQ(record.has_value(), c.maker.has_value()) << c.text;
    if (record) {
      EXPECT_EQ(record->maker, *c.maker) << c.text;
    }
  }
}

}  // namespace
}  // namespace qseal
