// "sign" end to end through the answer envelope: keys made by "create",
// proofs built from the JWK it returned, and every signature checked by an
// ES256 verifier that shares nothing with the key service that made it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper.h"
#include "keys/soft_key_service.h"
#include "proof.h"
#include "support/es256.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::b64urlEncodeIndependently;
using testing::es256VerifiesJwk;
using testing::TempDir;

constexpr char kSite[] = "https://app.example.com";
const Json kExtraOrigins = Json::array({"https://api.example.com:8443", "http://localhost:8080"});

std::string proofFor(const Json& jwk, const std::string& htu, std::int64_t iat, const std::string& htm = "POST") {
  const Json header{{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  const Json claims{{"jti", "e1j3V_bKic8-LAEB"}, {"htm", htm}, {"htu", htu}, {"iat", iat}};
  const std::string h = header.dump(), c = claims.dump();
  return b64urlEncodeIndependently(reinterpret_cast<const unsigned char*>(h.data()), h.size()) + "." +
         b64urlEncodeIndependently(reinterpret_cast<const unsigned char*>(c.data()), c.size());
}

class SignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Json made = ask({{"op", "create"}, {"site", kSite}, {"extraOrigins", kExtraOrigins}});
    ASSERT_EQ(made.value("ok", false), true) << made;
    kid = made["kid"];
    jwk = made["jwk"];
  }

  Json ask(const Json& request) { return helper.answer(request); }
  Json sign(const std::string& input, const std::string& site = kSite) {
    return ask({{"op", "sign"}, {"id", 3}, {"site", site}, {"kid", kid}, {"input", input}});
  }
  int signatures() const { return keys->calls(SoftKeyService::Op::sign); }

  TempDir tmp;
  std::shared_ptr<SoftKeyService> keys = std::make_shared<SoftKeyService>();
  std::shared_ptr<SealStore> store = std::make_shared<SealStore>(tmp / "seal", keys);
  std::int64_t clock = 1'700'000'000;
  Helper helper{store, [this] { return clock; }};
  std::string kid;
  Json jwk;
};

// Each origin of the key, each method, both ends of the time window.
TEST_F(SignTest, AcceptedProofsVerifyWithTheCreatedJwk) {
  struct Case {
    std::string htu;
    std::int64_t skew;
    std::string htm;
  };
  const std::vector<Case> cases{
      {"https://app.example.com/token", 0, "POST"},
      {"https://app.example.com", -150, "GET"},
      {"https://api.example.com:8443/v1/items/7", 150, "DELETE"},
      {"http://localhost:8080/callback", 0, "OPTIONS"},
  };
  for (const Case& c : cases) {
    const std::string input = proofFor(jwk, c.htu, clock + c.skew, c.htm);
    const Json answer = sign(input);
    ASSERT_EQ(answer.value("ok", false), true) << c.htu << " " << answer;
    EXPECT_EQ(answer["id"], 3);
    EXPECT_EQ(answer.size(), 3u) << answer;  // "sig", "id", "ok"
    const std::string sig = answer["sig"];
    EXPECT_EQ(sig.size(), 86u);
    EXPECT_EQ(sig.find('='), std::string::npos);
    EXPECT_TRUE(es256VerifiesJwk(jwk, input, sig)) << c.htu;
    // The verifier is not one that says yes to anything.
    EXPECT_FALSE(es256VerifiesJwk(jwk, input + "x", sig));
  }
}

// Refused proofs reach the peer as the guard's code, and the key signs nothing.
TEST_F(SignTest, RefusedProofsSignNothing) {
  const Json other = ask({{"op", "create"}, {"site", "https://other.example.com"}});
  ASSERT_EQ(other.value("ok", false), true) << other;
  Json changed = jwk;
  changed["kid"] = kid;

  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases{
      {"OtherKeysJwk", proofFor(other["jwk"], "https://app.example.com/t", clock), "wrong_key"},
      {"JwkWithAddedMember", proofFor(changed, "https://app.example.com/t", clock), "wrong_key"},
      {"OriginOfAnotherKey", proofFor(jwk, "https://other.example.com/t", clock), "wrong_site"},
      {"Query", proofFor(jwk, "https://app.example.com/t?x=1", clock), "wrong_site"},
      {"Stale", proofFor(jwk, "https://app.example.com/t", clock - 151), "wrong_time"},
      {"FinishedJws", proofFor(jwk, "https://app.example.com/t", clock) + ".c2ln", "malformed_proof"},
      {"Empty", "", "malformed_proof"},
  };
  for (const Case& c : cases) {
    const int before = signatures();
    const Json answer = sign(c.input);
    EXPECT_EQ(answer, (Json{{"id", 3}, {"ok", false}, {"error", c.error}})) << c.name;
    EXPECT_EQ(signatures(), before) << c.name;
  }
}

TEST_F(SignTest, MissingMembers) {
  const std::string input = proofFor(jwk, "https://app.example.com/t", clock);
  const int before = signatures();
  EXPECT_EQ(ask({{"op", "sign"}, {"site", kSite}, {"input", input}})["error"], "unknown_key");
  EXPECT_EQ(ask({{"op", "sign"}, {"site", kSite}, {"kid", kid}})["error"], "malformed_proof");
  EXPECT_EQ(ask({{"op", "sign"}, {"site", kSite}, {"kid", kid}, {"input", 5}})["error"], "malformed_proof");
  EXPECT_EQ(signatures(), before);
}

// A key answers only to the site that made it, though it signs for all its
// origins when that site asks.
TEST_F(SignTest, OnlyTheFirstOriginMayAsk) {
  const std::string input = proofFor(jwk, "https://api.example.com:8443/v1", clock);
  for (const std::string site : {"https://api.example.com:8443", "http://localhost:8080"}) {
    const Json answer = sign(input, site);
    EXPECT_EQ(answer["error"], "unknown_key") << site;
  }
  const Json answer = sign(input);
  ASSERT_EQ(answer.value("ok", false), true) << answer;
  EXPECT_TRUE(es256VerifiesJwk(jwk, input, answer["sig"]));
}

// A failure of the key service while signing is the chip's, never a refusal,
// and passes: the next request signs.
TEST_F(SignTest, KeyServiceFailureWhileSigning) {
  const std::string input = proofFor(jwk, "https://app.example.com/t", clock);
  keys->failCall(SoftKeyService::Op::sign);
  const Json failed = sign(input);
  EXPECT_EQ(failed, (Json{{"id", 3}, {"ok", false}, {"error", "chip_error"}}));

  const Json answer = sign(input);
  ASSERT_EQ(answer.value("ok", false), true) << answer;
  EXPECT_TRUE(es256VerifiesJwk(jwk, input, answer["sig"]));
}

// The guard runs before the key is used: a refused proof costs no signing
// call even when the key service would fail it.
TEST_F(SignTest, RefusalBeforeKeyServiceFailure) {
  keys->failCall(SoftKeyService::Op::sign);
  EXPECT_EQ(sign(proofFor(jwk, "https://app.example.com/t", clock - 1000))["error"], "wrong_time");
  EXPECT_EQ(sign(proofFor(jwk, "https://app.example.com/t", clock))["error"], "chip_error");
}

// Restoring the key: a TPM that is there but fails just now is "chip_error"
// (the key is kept, and the next request signs); only a store without its
// TPM reports the key unknown.
TEST_F(SignTest, AFaultRestoringTheKeyIsTheChipsAndTheKeyStays) {
  const std::string input = proofFor(jwk, "https://app.example.com/t", clock);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* error;
  };
  const std::vector<Case> cases{
      {"fails now", [&] { keys->failCall(SoftKeyService::Op::restore); }, "chip_error"},
      {"fails now, then busy", [&] {
         keys->failCall(SoftKeyService::Op::restore);
         keys->setBusy(true);
       }, "chip_error"},
      {"fails and is gone", [&] {
         keys->failCall(SoftKeyService::Op::restore);
         keys->failCall(SoftKeyService::Op::available);
       }, "unknown_key"},
      {"not there", [&] { keys->setPresent(false); }, "unknown_key"},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(sign(input), (Json{{"id", 3}, {"ok", false}, {"error", c.error}})) << c.what;
    keys->setBusy(false);
    keys->setPresent(true);
    const Json answer = sign(input);
    ASSERT_EQ(answer.value("ok", false), true) << c.what << answer;
    EXPECT_TRUE(es256VerifiesJwk(jwk, input, answer["sig"])) << c.what;
  }
}

}  // namespace
}  // namespace qseal
