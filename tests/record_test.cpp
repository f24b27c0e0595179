#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record.h"

namespace qseal {
namespace {

using Json = nlohmann::json;

SessionKey sample() {
  return SessionKey{"AbCdEfGhIjKlMnOpQrStUv", {"https://a.example", "http://localhost:8080", "https://a.example"},
                    1700000000123, "QUJD/+9xyz=="};
}

TEST(RecordTest, RoundTripKeepsEveryField) {
  std::vector<SessionKey> records{sample()};
  for (std::int64_t created : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()}) {
    SessionKey r = sample();
    r.created = created;
    records.push_back(r);
  }
  SessionKey empty{"", {}, 5, ""};  // decoding checks types only
  records.push_back(empty);
  for (const SessionKey& record : records) {
    const std::optional<SessionKey> back = decodeRecord(encodeRecord(record));
    ASSERT_TRUE(back) << encodeRecord(record);
    EXPECT_EQ(*back, record);
  }
}

TEST(RecordTest, EncodingIsOneCompactObjectWithTheFourMembers) {
  const std::string text = encodeRecord(sample());
  EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos) << text;
  const Json parsed = Json::parse(text);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed["kid"], "AbCdEfGhIjKlMnOpQrStUv");
  EXPECT_EQ(parsed["origins"], Json::array({"https://a.example", "http://localhost:8080", "https://a.example"}));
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
    const std::optional<SessionKey> record = decodeRecord(text);
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(*record, sample()) << text;
  }
}

TEST(RecordTest, CreatedAtTheEdgesOfInt64) {
  struct Case {
    const char* created;
    std::optional<std::int64_t> value;
  };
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
    const std::string text = std::string(R"({"kid":"k","origins":["https://a.example"],"blob":"","created":)") +
                             c.created + "}";
    const std::optional<SessionKey> record = decodeRecord(text);
    ASSERT_EQ(record.has_value(), c.value.has_value()) << c.created;
    if (record) {
      EXPECT_EQ(record->created, *c.value) << c.created;
    }
  }
}

TEST(RecordTest, UnreadableTexts) {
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
  for (const std::string& text : texts) EXPECT_FALSE(decodeRecord(text)) << text;
}

TEST(RecordTest, AZeroByteDoesNotEndTheText) {
  // The JSON reader alone would stop at the zero byte and accept the object.
  std::string text = R"({"kid":"k","origins":["https://a.example"],"created":1,"blob":"QQ=="})";
  text += std::string(1, '\0') + "x";
  EXPECT_FALSE(decodeRecord(text));
}

}  // namespace
}  // namespace qseal
