// "create" with its seal and "forget", end to end through the answer envelope.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "helper.h"
#include "keys/soft_key_service.h"
#include "support/es256.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::b64urlEncodeIndependently;
using testing::es256VerifiesJwk;
using testing::pathExists;
using testing::readText;
using testing::TempDir;
using testing::writeText;

constexpr char kSite[] = "https://a.example";

// RFC 7638: SHA-256 of the required members in lexicographic order, no white space.
std::string rfc7638(const Json& jwk) {
  // The values go in without JSON escaping, which holds for base64url text and the fixed type and
  // curve names.
  const std::string text = R"({"crv":")" + jwk["crv"].get<std::string>() + R"(","kty":")" +
                           jwk["kty"].get<std::string>() + R"(","x":")" + jwk["x"].get<std::string>() +
                           R"(","y":")" + jwk["y"].get<std::string>() + R"("})";
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  // Encodes without Codec, so a fault in its encoder cannot cancel itself out in the comparison.
  return b64urlEncodeIndependently(digest, len);
}

// Rebuilds the signed text as a verifier would: four lines joined by line feeds, with none after
// the time. Any change to this layout breaks the check of seals already handed out.
std::string statement(const std::string& site, const std::string& jkt, std::int64_t iat) {
  return "quorvel-seal-v1\n" + site + "\n" + jkt + "\n" + std::to_string(iat);
}

// Directory order is unspecified, so the names are sorted to compare as a list. A missing
// directory throws.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs requests through a Helper over a real store on disk and a software key service. The members
// depend on their order: the root needs the temporary directory, the store needs the root and the
// keys, and the helper needs the store. The key service is shared with the store, so a test can
// make the chip vanish or fail between two requests.
class CreateForgetTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = tmp / "seal";
  std::shared_ptr<SoftKeyService> keys = std::make_shared<SoftKeyService>();
  std::shared_ptr<SealStore> store = std::make_shared<SealStore>(root, keys);
  std::int64_t clock = 1'700'000'000;
  // The lambda reads the member at call time, so a test that sets the clock changes the time of
  // the seals that follow.
  Helper helper{store, [this] { return clock; }};

  Json ask(const Json& request) { return helper.answer(request); }
  // A null list leaves the member out of the request altogether; an empty array is still sent.
  Json create(const std::string& site = kSite, const Json& extra = nullptr) {
    Json request{{"op", "create"}, {"id", 7}, {"site", site}};
    if (!extra.is_null()) request["extraOrigins"] = extra;
    return ask(request);
  }
  // The kid is any JSON value, so tests can send a number, or leave it out with null.
  Json forget(const Json& kid, const std::string& site = kSite) {
    Json request{{"op", "forget"}, {"id", "f"}, {"site", site}};
    if (!kid.is_null()) request["kid"] = kid;
    return ask(request);
  }
  // Decodes the file on disk rather than trusting the answer. An unreadable record fails the test
  // but yields an empty key, so the caller's own checks still run. The answer must carry a kid.
  SessionKey recordOf(const Json& answer) {
    auto record = decodeRecord(readText(store->recordPath(answer["kid"].get<std::string>())));
    EXPECT_TRUE(record) << answer;
    return record.value_or(SessionKey{});
  }
  // Compared as a whole object, so an extra member in a failure answer also fails the test.
  static Json failure(const Json& id, const char* error) { return Json{{"id", id}, {"ok", false}, {"error", error}}; }
};

TEST_F(CreateForgetTest, CreateAnswersWithKidJwkThumbprintAndSeal) {
  const Json answer = create();
  ASSERT_EQ(answer["ok"], true) << answer;
  std::vector<std::string> members;
  for (const auto& [name, value] : answer.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"browserKey", "id", "jwk", "kid", "ok", "seal"}));
  EXPECT_EQ(answer["id"], 7);

  const std::string kid = answer["kid"];
  EXPECT_EQ(kid.size(), 22u);
  LoadedKey loaded = store->load(kid, kSite);
  EXPECT_EQ(loaded.record.origins, std::vector<std::string>{kSite});
  EXPECT_EQ(answer["jwk"], Json(Codec::jwk(loaded.key->publicPoint())));
  EXPECT_EQ(answer["jwk"]["kty"], "EC");
  EXPECT_EQ(answer["jwk"]["crv"], "P-256");
  EXPECT_EQ(answer["jwk"].size(), 4u);
  // The thumbprint is that of the new session key, recomputed from the JWK the caller received.
  EXPECT_EQ(answer["browserKey"], rfc7638(answer["jwk"]));

  const Json& seal = answer["seal"];
  EXPECT_EQ(seal.size(), 4u);
  EXPECT_EQ(seal["v"], 1);
  EXPECT_EQ(seal["iat"], clock);
  // The seal carries the public half of the site's computer key, a different key from the session
  // key it vouches for.
  EXPECT_EQ(seal["ck"], Json(Codec::jwk(store->computerKey(kSite)->publicPoint())));
  EXPECT_NE(seal["ck"], answer["jwk"]);
  const std::string sig = seal["sig"];
  // An ES256 signature is r and s of 32 bytes each; 64 bytes make (4 * 64 + 2) / 3 = 86
  // characters.
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_EQ(sig.find('='), std::string::npos);

  // Later keys of the site are sealed by the same computer key; another site has its own.
  const Json next = create();
  EXPECT_EQ(next["seal"]["ck"], seal["ck"]);
  EXPECT_NE(next["kid"], answer["kid"]);
  // The port is part of the site, so the same host on another port gets another computer key.
  EXPECT_NE(create("https://a.example:8443")["seal"]["ck"], seal["ck"]);
}

TEST_F(CreateForgetTest, TheSealVerifiesOverTheRebuiltStatementAndNothingElse) {
  // Zero, a negative time and the largest value must each be signed as the plain decimal that
  // to_string gives.
  for (std::int64_t t : {std::int64_t{1'700'000'000}, std::int64_t{0}, std::int64_t{-42},
                         std::numeric_limits<std::int64_t>::max()}) {
    clock = t;
    // The extra origin is there so that the check below can show it is not covered by the seal.
    const Json answer = create(kSite, Json::array({"http://localhost:3000"}));
    ASSERT_EQ(answer["ok"], true) << answer;
    const Json& seal = answer["seal"];
    const std::string jkt = answer["browserKey"];
    ASSERT_EQ(seal["iat"], t);
    EXPECT_TRUE(es256VerifiesJwk(seal["ck"], statement(kSite, jkt, t), seal["sig"])) << t;

    std::string otherJkt = jkt;
    // Picks a letter that surely differs from the one in place, so the changed thumbprint is never
    // the original by chance.
    otherJkt[10] = otherJkt[10] == 'A' ? 'B' : 'A';
    const std::vector<std::string> changed{
        statement("https://b.example", jkt, t),
        statement("http://localhost:3000", jkt, t),  // the extra origin is not what was sealed
        statement(kSite, otherJkt, t),
        statement(kSite, jkt, t - 1),
        statement(kSite, jkt, t) + "\n",
        "quorvel-seal-v1\n" + std::string(kSite) + "\n" + jkt,
    };
    for (const std::string& text : changed) EXPECT_FALSE(es256VerifiesJwk(seal["ck"], text, seal["sig"])) << text;
    // The session key does not sign its own seal; only the computer key does.
    EXPECT_FALSE(es256VerifiesJwk(answer["jwk"], statement(kSite, jkt, t), seal["sig"]));
  }
  // A seal time of zero ends the statement with the single digit.
  EXPECT_TRUE(statement(kSite, "x", 0).ends_with("\nx\n0"));
}

TEST_F(CreateForgetTest, TheSiteComesFirstAndOtherOriginsStayAsSent) {
  const char* a = "https://b.example";
  const char* b = "http://127.0.0.1:8080";
  struct Case {
    Json extra;
    std::vector<std::string> origins;
  };
  // The site is put in front and its copies in the list are dropped: b, site, site, a becomes
  // site, b, a. Repeats of other origins stay, so a, a is stored twice. A bare string in place of
  // a list counts as no list at all.
  const std::vector<Case> cases{
      {nullptr, {kSite}},
      {Json::array(), {kSite}},
      {Json::array({kSite, a, b}), {kSite, a, b}},
      {Json::array({a, a}), {kSite, a, a}},
      {Json::array({b, kSite, kSite, a}), {kSite, b, a}},
      {Json::array({a, 5}), {kSite}},  // a mixed list is dropped whole
      {a, {kSite}},
  };
  for (const Case& c : cases) {
    const Json answer = create(kSite, c.extra);
    ASSERT_EQ(answer["ok"], true) << c.extra;
    EXPECT_EQ(recordOf(answer).origins, c.origins) << c.extra;
  }
}

TEST_F(CreateForgetTest, EightOriginsInAllButNotNine) {
  Json seven = Json::array();
  for (int i = 1; i <= 7; ++i) seven.push_back("https://o" + std::to_string(i) + ".example");
  Json eight = seven;
  eight.push_back("https://o8.example");
  Json sevenAndSite = seven;
  // Naming the site again takes no extra place: seven others plus the site make eight either way,
  // while eight others plus the site make nine.
  sevenAndSite.push_back(kSite);

  // A store of its own shows that a refused request creates not even the directory.
  auto fresh = std::make_shared<SealStore>(tmp / "fresh", keys);
  Helper other{fresh, [this] { return clock; }};
  EXPECT_EQ(other.answer(Json{{"op", "create"}, {"id", 1}, {"site", kSite}, {"extraOrigins", eight}}),
            failure(1, "bad_origin"));
  EXPECT_EQ(other.answer(Json{{"op", "create"}, {"id", 2}, {"site", kSite}, {"extraOrigins", Json::array({"https://x/"})}}),
            failure(2, "bad_origin"));
  EXPECT_FALSE(pathExists(tmp / "fresh"));
  // The key service is shared with the fixture, so this count must be read before the successful
  // creates below make keys.
  EXPECT_EQ(keys->calls(SoftKeyService::Op::makeKey), 0);

  EXPECT_EQ(recordOf(create(kSite, seven)).origins.size(), 8u);
  EXPECT_EQ(recordOf(create(kSite, sevenAndSite)).origins.size(), 8u);
}

TEST_F(CreateForgetTest, NoChipComesBeforeEveryOtherCheck) {
  keys->setPresent(false);
  Json nine = Json::array();
  // Eight extra origins, which make nine with the site. This list and the next would be refused as
  // bad_origin if a chip were present.
  for (int i = 0; i < 8; ++i) nine.push_back("https://o" + std::to_string(i) + ".example");
  EXPECT_EQ(create(kSite, nine), failure(7, "no_chip"));
  EXPECT_EQ(create(kSite, Json::array({"http://example.com", "https://A"})), failure(7, "no_chip"));
  EXPECT_FALSE(pathExists(root));
}

TEST_F(CreateForgetTest, StoreFailuresAreChipErrors) {
  // A plain file at the root keeps the store from making its directories there.
  writeText(root, "a file where the store root should be");
  EXPECT_EQ(create(), failure(7, "chip_error"));
  EXPECT_EQ(readText(root), "a file where the store root should be");

  Helper rootless{std::make_shared<SealStore>("", keys), [this] { return clock; }};
  EXPECT_EQ(rootless.answer(Json{{"op", "create"}, {"id", 1}, {"site", kSite}}), failure(1, "chip_error"));
  EXPECT_EQ(rootless.answer(Json{{"op", "forget"}, {"id", 2}, {"site", kSite}, {"kid", "AAAAAAAAAAAAAAAAAAAAAA"}}),
            failure(2, "unknown_key"));
}

TEST_F(CreateForgetTest, AFailedWriteLeavesNoTemporaryFile) {
  // A directory in the computer key file's place makes its real write fail
  // at the last step, after the temporary file was filled.
  const std::string keyPath = store->computerKeyPath(kSite);
  std::filesystem::create_directories(keyPath + "/inside");
  EXPECT_EQ(create(), failure(7, "chip_error"));
  // The directory put there by the test is the only entry left.
  EXPECT_EQ(namesIn(root + "/computer"), std::vector<std::string>{std::filesystem::path(keyPath).filename()});
  // The session key was stored before the seal failed, and stays: nothing is undone.
  const auto records = namesIn(root + "/keys");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].ends_with(".json"));
  EXPECT_NE(records[0][0], '.');
}

TEST_F(CreateForgetTest, APassingChipFaultWhileSealingKeepsTheComputerKey) {
  const Json first = create();
  const std::string keyPath = store->computerKeyPath(kSite);
  const std::string bytes = readText(keyPath);

  // The computer key is already on disk, so sealing has to restore it, and that is the call that
  // fails.
  keys->failCall(SoftKeyService::Op::restore);
  EXPECT_EQ(create(), failure(7, "chip_error"));
  // A failed restore must not be taken for a damaged file. Replacing the key here would change the
  // site's computer key for good.
  EXPECT_EQ(readText(keyPath), bytes);
  EXPECT_EQ(namesIn(root + "/keys").size(), 2u);  // the unsealed key stays behind
  // The fault hits one call only, so the next create finds the old key again.
  EXPECT_EQ(create()["seal"]["ck"], first["seal"]["ck"]);

  // Bytes that will never restore are replaced, and the new key's seals verify.
  writeText(keyPath, "damaged");
  const Json replaced = create();
  ASSERT_EQ(replaced["ok"], true);
  EXPECT_NE(replaced["seal"]["ck"], first["seal"]["ck"]);
  EXPECT_TRUE(es256VerifiesJwk(replaced["seal"]["ck"], statement(kSite, replaced["browserKey"], clock),
                          replaced["seal"]["sig"]));
}

TEST_F(CreateForgetTest, OnlyTheKeysSiteForgetsItAndOnlyOnce) {
  // The second origin belongs to the key, yet being listed gives no right to forget it; that stays
  // with the site that created it.
  const Json made = create(kSite, Json::array({"https://b.example"}));
  const Json kept = create();
  const std::string path = store->recordPath(made["kid"].get<std::string>());
  const std::string before = readText(path);

  EXPECT_EQ(forget(made["kid"], "https://b.example"), failure("f", "unknown_key"));
  EXPECT_EQ(forget(nullptr), failure("f", "unknown_key"));
  EXPECT_EQ(forget(42), failure("f", "unknown_key"));
  // Joined to the keys directory as it stands, this text would lead back to the very same record,
  // so the kid must be checked before it becomes a path.
  EXPECT_EQ(forget("../keys/" + made["kid"].get<std::string>()), failure("f", "unknown_key"));
  // None of the refused requests may have touched the record.
  EXPECT_EQ(readText(path), before);

  EXPECT_EQ(forget(made["kid"]), (Json{{"id", "f"}, {"ok", true}}));
  EXPECT_FALSE(pathExists(path));
  // A key already forgotten gives the same answer as one that never existed.
  EXPECT_EQ(forget(made["kid"]), failure("f", "unknown_key"));
  EXPECT_TRUE(pathExists(store->recordPath(kept["kid"].get<std::string>())));
}

}  // namespace
}  // namespace qseal
