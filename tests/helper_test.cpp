// The answer envelope and the routing of operations.
#include "helper.h"

#include <gtest/gtest.h>

#include <system_error>

#include "keys/soft_key_service.h"
#include "proof.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

// Checks how a helper turns JSON requests into JSON answers, and which error code a failed request
// carries. Each test gets a new helper over a software key service and a store path in a temporary
// folder, and sends requests through ask(). Requests refused early must leave no trace, so tests
// also look for the store's folder and count calls on the key service. Two plain tests at the end
// need no helper: one maps thrown values to error codes, the other compares the clock with the
// system's.
class HelperTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<SoftKeyService> keys = std::make_shared<SoftKeyService>();
  // Must stay declared after dir and keys, since members are initialised in declaration order and
  // this one uses both. The clock is fixed.
  Helper helper{std::make_shared<SealStore>(dir / "root", keys), [] { return std::int64_t{1'700'000'000}; }};

  Json ask(const std::string& text) { return helper.answer(Json::parse(text)); }
  // Building the fixture does not create root, so its presence means that a request reached the
  // disk.
  bool storeTouched() const { return testing::pathExists(dir / "root"); }
};

TEST_F(HelperTest, HelloReportsVersionAndChipAskedAfresh) {
  EXPECT_EQ(ask(R"({"op":"hello"})"), Json::parse(R"({"id":null,"ok":true,"version":1,"chip":true})"));
  keys->setPresent(false);
  EXPECT_EQ(ask(R"({"op":"hello","id":2})"), Json::parse(R"({"id":2,"ok":true,"version":1,"chip":false})"));
  // Two hellos make two availability queries, so a remembered first answer would fail here as well
  // as in the chip member above.
  EXPECT_EQ(keys->calls(SoftKeyService::Op::available), 2);
  EXPECT_FALSE(storeTouched());
}

TEST_F(HelperTest, HelloNeedsNoSite) {
  for (const char* request : {R"({"op":"hello","site":42})", R"({"op":"hello","site":"nope"})",
                              R"({"op":"hello","site":"https://a.b","kid":7})"}) {
    Json answer = ask(request);
    EXPECT_EQ(answer["ok"], true) << request;
    EXPECT_EQ(answer["version"], 1) << request;
  }
}

TEST_F(HelperTest, EchoesTheIdAsTheSameJsonValue) {
  // 12345678901234567890 is above the signed 64-bit maximum but fits unsigned, so an id forced
  // through int64_t would come back changed.
  const char* ids[] = {"0",    "-5",      "1.5",   "12345678901234567890", "\"abc\"", "\"\"", "true",
                       "null", "[1,[2]]", "{\"a\":{\"b\":null}}",            "1e300"};
  for (const char* id : ids) {
    Json want = Json::parse(id);
    EXPECT_EQ(ask(std::string(R"({"op":"hello","id":)") + id + "}")["id"], want) << id;
    EXPECT_EQ(ask(std::string(R"({"op":"nope","id":)") + id + "}")["id"], want) << id;
  }
}

TEST_F(HelperTest, FailuresCarryExactlyIdOkAndError) {
  // The whole object is compared, so a leftover or additional member in a failure answer fails the
  // test.
  Json answer = ask(R"({"op":"create","id":"x","site":"https://a.b/","extraOrigins":["https://c"]})");
  EXPECT_EQ(answer, Json::parse(R"({"id":"x","ok":false,"error":"bad_origin"})"));
}

// Operation names match exactly: a capital or a trailing space is enough to miss. With no id in
// the request, the answer carries a null one.
TEST_F(HelperTest, UnknownOperationsAreBadOriginWhateverTheSite) {
  const char* requests[] = {
      R"({"op":"invalid"})",
      R"({"site":"https://a.b"})",
      R"({"op":7,"site":"https://a.b"})",
      R"({"op":"Hello","site":"https://a.b"})",
      R"({"op":"HELLO"})",
      R"({"op":"Create","site":"https://a.b"})",
      R"({"op":"sign ","site":"https://a.b"})",
      R"({"op":"","site":"https://a.b"})",
      R"({"op":"destroy","site":"bad"})",
  };
  for (const char* request : requests)
    EXPECT_EQ(ask(request), Json::parse(R"({"id":null,"ok":false,"error":"bad_origin"})")) << request;
  EXPECT_FALSE(storeTouched());
}

TEST_F(HelperTest, EveryOperationChecksItsSiteFirst) {
  const char* sites[] = {"", "https://a.b/", "http://example.com", "https://A.b", "42", "null", "[\"https://a.b\"]"};
  for (const char* op : {"create", "sign", "forget"}) {
    for (const char* site : sites) {
      // Entries starting with 4, n or [ go in as raw JSON, giving a number, a null and an array.
      // The rest are quoted by dump(), so the empty entry becomes an empty JSON string.
      std::string siteJson = site[0] == '4' || site[0] == 'n' || site[0] == '[' ? site : Json(site).dump();
      Json request = Json::parse(std::string(R"({"op":")") + op + R"(","site":)" + siteJson + "}");
      // With a kid present, the refusal can't be put down to a missing one.
      request["kid"] = "AAAAAAAAAAAAAAAAAAAAAA";
      EXPECT_EQ(helper.answer(request)["error"], "bad_origin") << op << " " << site;
    }
    EXPECT_EQ(helper.answer(Json{{"op", op}})["error"], "bad_origin") << op;
  }
  EXPECT_FALSE(storeTouched());
  EXPECT_EQ(keys->calls(SoftKeyService::Op::makeKey), 0);
}

TEST_F(HelperTest, MissingOrMistypedMembersBecomeEmpty) {
  // An empty or mistyped kid reaches the store, which knows no such key.
  for (const char* request : {R"({"op":"sign","site":"https://a.b"})", R"({"op":"sign","site":"https://a.b","kid":5})",
                              R"({"op":"forget","site":"https://a.b"})",
                              R"({"op":"forget","site":"https://a.b","kid":["x"]})"})
    EXPECT_EQ(ask(request)["error"], "unknown_key") << request;
}

TEST(ErrorCode, MapsEachFailureToItsCode) {
  // currentErrorCode() takes no argument and works on the exception being handled, so it has to be
  // called inside the catch block. A thrower that returns normally gives "none", which matches no
  // expected code.
  auto codeOf = [](auto thrower) -> std::string {
    try {
      thrower();
    } catch (...) {
      return std::string(currentErrorCode());
    }
    return "none";
  };
  EXPECT_EQ(codeOf([] { throw SealError::noChip; }), "no_chip");
  EXPECT_EQ(codeOf([] { throw SealError::badOrigin; }), "bad_origin");
  EXPECT_EQ(codeOf([] { throw SealError::unknownKey; }), "unknown_key");
  EXPECT_EQ(codeOf([] { throw SealError::storeFailed; }), "store_failed");
  EXPECT_EQ(codeOf([] { throw SealError::badNonce; }), "bad_nonce");
  EXPECT_EQ(codeOf([] { throw SealError::badCredential; }), "bad_credential");
  EXPECT_EQ(codeOf([] { throw SealError::noEndorsement; }), "no_endorsement");
  EXPECT_EQ(codeOf([] { throw Refusal::malformedProof; }), "malformed_proof");
  EXPECT_EQ(codeOf([] { throw Refusal::wrongKey; }), "wrong_key");
  EXPECT_EQ(codeOf([] { throw Refusal::wrongSite; }), "wrong_site");
  EXPECT_EQ(codeOf([] { throw Refusal::wrongTime; }), "wrong_time");
  EXPECT_EQ(codeOf([] { throw KeyServiceError("tpm gone"); }), "chip_error");
  EXPECT_EQ(codeOf([] { throw std::system_error(EACCES, std::generic_category()); }), "chip_error");
  EXPECT_EQ(codeOf([] { throw RandomSourceError(); }), "chip_error");
  // Even a thrown int gets chip_error, so that code is also the fallback for unrecognised types.
  EXPECT_EQ(codeOf([] { throw 42; }), "chip_error");
}

TEST(SystemClock, IsWholeSecondsOfTheWallClock) {
  // Readings on both sides allow for a second ticking over during the test: 100, 101, 101 passes
  // where a test for equality would fail.
  std::int64_t before = std::time(nullptr);
  std::int64_t now = systemSeconds();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::time(nullptr));
}

}  // namespace
}  // namespace qseal
