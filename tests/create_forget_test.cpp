// "create" with its seal and "forget", end to end through the answer envelope.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "helper.h"
#include "keys/soft_key_service.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::pathExists;
using testing::readText;
using testing::TempDir;
using testing::writeText;

constexpr char kSite[] = "https://a.example";

// ---- an ES256 verifier of its own, so that the seal is checked by code that
// shares nothing with the key service that made it

std::vector<unsigned char> b64urlDecode(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  const std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string b64urlEncode(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  out.erase(out.find_last_not_of('=') + 1);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// RFC 7638: SHA-256 of the required members in lexicographic order, no white space.
std::string rfc7638(const Json& jwk) {
  const std::string text = R"({"crv":")" + jwk["crv"].get<std::string>() + R"(","kty":")" +
                           jwk["kty"].get<std::string>() + R"(","x":")" + jwk["x"].get<std::string>() +
                           R"(","y":")" + jwk["y"].get<std::string>() + R"("})";
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return b64urlEncode(digest, len);
}

bool verifyEs256(const Json& jwk, const std::string& message, const std::string& sigText) {
  const auto x = b64urlDecode(jwk["x"]), y = b64urlDecode(jwk["y"]), sig = b64urlDecode(sigText);
  if (x.size() != 32 || y.size() != 32 || sig.size() != 64) return false;
  std::vector<unsigned char> point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  const bool built = params && pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
                     EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  if (!built) return false;

  // Raw r||s to the DER form that OpenSSL verifies.
  ECDSA_SIG* ecdsa = ECDSA_SIG_new();
  ECDSA_SIG_set0(ecdsa, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(ecdsa, &der);
  ECDSA_SIG_free(ecdsa);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = derLen > 0 && md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(derLen),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string statement(const std::string& site, const std::string& jkt, std::int64_t iat) {
  return "quorvel-seal-v1\n" + site + "\n" + jkt + "\n" + std::to_string(iat);
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class CreateForgetTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = tmp / "seal";
  std::shared_ptr<SoftKeyService> keys = std::make_shared<SoftKeyService>();
  std::shared_ptr<SealStore> store = std::make_shared<SealStore>(root, keys);
  std::int64_t clock = 1'700'000'000;
  Helper helper{store, [this] { return clock; }};

  Json ask(const Json& request) { return helper.answer(request); }
  Json create(const std::string& site = kSite, const Json& extra = nullptr) {
    Json request{{"op", "create"}, {"id", 7}, {"site", site}};
    if (!extra.is_null()) request["extraOrigins"] = extra;
    return ask(request);
  }
  Json forget(const Json& kid, const std::string& site = kSite) {
    Json request{{"op", "forget"}, {"id", "f"}, {"site", site}};
    if (!kid.is_null()) request["kid"] = kid;
    return ask(request);
  }
  SessionKey recordOf(const Json& answer) {
    auto record = decodeRecord(readText(store->recordPath(answer["kid"].get<std::string>())));
    EXPECT_TRUE(record) << answer;
    return record.value_or(SessionKey{});
  }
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
  EXPECT_EQ(answer["browserKey"], rfc7638(answer["jwk"]));

  const Json& seal = answer["seal"];
  EXPECT_EQ(seal.size(), 4u);
  EXPECT_EQ(seal["v"], 1);
  EXPECT_EQ(seal["iat"], clock);
  EXPECT_EQ(seal["ck"], Json(Codec::jwk(store->computerKey(kSite)->publicPoint())));
  EXPECT_NE(seal["ck"], answer["jwk"]);
  const std::string sig = seal["sig"];
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_EQ(sig.find('='), std::string::npos);

  // Later keys of the site are sealed by the same computer key; another site has its own.
  const Json next = create();
  EXPECT_EQ(next["seal"]["ck"], seal["ck"]);
  EXPECT_NE(next["kid"], answer["kid"]);
  EXPECT_NE(create("https://a.example:8443")["seal"]["ck"], seal["ck"]);
}

TEST_F(CreateForgetTest, TheSealVerifiesOverTheRebuiltStatementAndNothingElse) {
  for (std::int64_t t : {std::int64_t{1'700'000'000}, std::int64_t{0}, std::int64_t{-42},
                         std::numeric_limits<std::int64_t>::max()}) {
    clock = t;
    const Json answer = create(kSite, Json::array({"http://localhost:3000"}));
    ASSERT_EQ(answer["ok"], true) << answer;
    const Json& seal = answer["seal"];
    const std::string jkt = answer["browserKey"];
    ASSERT_EQ(seal["iat"], t);
    EXPECT_TRUE(verifyEs256(seal["ck"], statement(kSite, jkt, t), seal["sig"])) << t;

    std::string otherJkt = jkt;
    otherJkt[10] = otherJkt[10] == 'A' ? 'B' : 'A';
    const std::vector<std::string> changed{
        statement("https://b.example", jkt, t),
        statement("http://localhost:3000", jkt, t),  // the extra origin is not what was sealed
        statement(kSite, otherJkt, t),
        statement(kSite, jkt, t - 1),
        statement(kSite, jkt, t) + "\n",
        "quorvel-seal-v1\n" + std::string(kSite) + "\n" + jkt,
    };
    for (const std::string& text : changed) EXPECT_FALSE(verifyEs256(seal["ck"], text, seal["sig"])) << text;
    EXPECT_FALSE(verifyEs256(answer["jwk"], statement(kSite, jkt, t), seal["sig"]));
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
  sevenAndSite.push_back(kSite);

  auto fresh = std::make_shared<SealStore>(tmp / "fresh", keys);
  Helper other{fresh, [this] { return clock; }};
  EXPECT_EQ(other.answer(Json{{"op", "create"}, {"id", 1}, {"site", kSite}, {"extraOrigins", eight}}),
            failure(1, "bad_origin"));
  EXPECT_EQ(other.answer(Json{{"op", "create"}, {"id", 2}, {"site", kSite}, {"extraOrigins", Json::array({"https://x/"})}}),
            failure(2, "bad_origin"));
  EXPECT_FALSE(pathExists(tmp / "fresh"));
  EXPECT_EQ(keys->calls(SoftKeyService::Op::makeKey), 0);

  EXPECT_EQ(recordOf(create(kSite, seven)).origins.size(), 8u);
  EXPECT_EQ(recordOf(create(kSite, sevenAndSite)).origins.size(), 8u);
}

TEST_F(CreateForgetTest, NoChipComesBeforeEveryOtherCheck) {
  keys->setPresent(false);
  Json nine = Json::array();
  for (int i = 0; i < 8; ++i) nine.push_back("https://o" + std::to_string(i) + ".example");
  EXPECT_EQ(create(kSite, nine), failure(7, "no_chip"));
  EXPECT_EQ(create(kSite, Json::array({"http://example.com", "https://A"})), failure(7, "no_chip"));
  EXPECT_FALSE(pathExists(root));
}

TEST_F(CreateForgetTest, StoreFailuresAreChipErrors) {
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

  keys->failCall(SoftKeyService::Op::restore);
  EXPECT_EQ(create(), failure(7, "chip_error"));
  EXPECT_EQ(readText(keyPath), bytes);
  EXPECT_EQ(namesIn(root + "/keys").size(), 2u);  // the unsealed key stays behind
  EXPECT_EQ(create()["seal"]["ck"], first["seal"]["ck"]);

  // Bytes that will never restore are replaced, and the new key's seals verify.
  writeText(keyPath, "damaged");
  const Json replaced = create();
  ASSERT_EQ(replaced["ok"], true);
  EXPECT_NE(replaced["seal"]["ck"], first["seal"]["ck"]);
  EXPECT_TRUE(verifyEs256(replaced["seal"]["ck"], statement(kSite, replaced["browserKey"], clock),
                          replaced["seal"]["sig"]));
}

TEST_F(CreateForgetTest, OnlyTheKeysSiteForgetsItAndOnlyOnce) {
  const Json made = create(kSite, Json::array({"https://b.example"}));
  const Json kept = create();
  const std::string path = store->recordPath(made["kid"].get<std::string>());
  const std::string before = readText(path);

  EXPECT_EQ(forget(made["kid"], "https://b.example"), failure("f", "unknown_key"));
  EXPECT_EQ(forget(nullptr), failure("f", "unknown_key"));
  EXPECT_EQ(forget(42), failure("f", "unknown_key"));
  EXPECT_EQ(forget("../keys/" + made["kid"].get<std::string>()), failure("f", "unknown_key"));
  EXPECT_EQ(readText(path), before);

  EXPECT_EQ(forget(made["kid"]), (Json{{"id", "f"}, {"ok", true}}));
  EXPECT_FALSE(pathExists(path));
  EXPECT_EQ(forget(made["kid"]), failure("f", "unknown_key"));
  EXPECT_TRUE(pathExists(store->recordPath(kept["kid"].get<std::string>())));
}

}  // namespace
}  // namespace qseal
