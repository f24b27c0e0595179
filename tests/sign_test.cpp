// "sign" end to end through the answer envelope: keys made by "create",
// proofs built from the JWK it returned, and every signature checked by an
// ES256 verifier that shares nothing with the key service that made it.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper.h"
#include "keys/soft_key_service.h"
#include "proof.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::TempDir;

constexpr char kSite[] = "https://app.example.com";
const Json kExtraOrigins = Json::array({"https://api.example.com:8443", "http://localhost:8080"});

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

std::string b64url(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  out.erase(out.find_last_not_of('=') + 1);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::vector<unsigned char> unb64url(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  const std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return {};
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// True when `sig` (unpadded base64url of raw r||s) is an ES256 signature of
// `message` by the P-256 key whose JWK is `jwk`.
bool verifiesEs256(const Json& jwk, const std::string& message, const std::string& sig) {
  if (jwk.value("kty", "") != "EC" || jwk.value("crv", "") != "P-256") return false;
  const auto x = unb64url(jwk.value("x", "")), y = unb64url(jwk.value("y", "")), raw = unb64url(sig);
  if (x.size() != 32 || y.size() != 32 || raw.size() != 64) return false;
  std::vector<unsigned char> point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());

  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return false;
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return false;
  Pkey key(made);

  EcdsaSig ecdsa(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  if (!ecdsa || !r || !s || ECDSA_SIG_set0(ecdsa.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(ecdsa.get(), &der);
  if (derLength <= 0) return false;
  const std::unique_ptr<unsigned char, OpenSslFree> derOwner(der);

  MdCtx md(EVP_MD_CTX_new());
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLength),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string proofFor(const Json& jwk, const std::string& htu, std::int64_t iat, const std::string& htm = "POST") {
  const Json header{{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  const Json claims{{"jti", "e1j3V_bKic8-LAEB"}, {"htm", htm}, {"htu", htu}, {"iat", iat}};
  return b64url(header.dump()) + "." + b64url(claims.dump());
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
    EXPECT_TRUE(verifiesEs256(jwk, input, sig)) << c.htu;
    // The verifier is not one that says yes to anything.
    EXPECT_FALSE(verifiesEs256(jwk, input + "x", sig));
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
  EXPECT_TRUE(verifiesEs256(jwk, input, answer["sig"]));
}

// A failure of the key service while signing is the chip's, never a refusal,
// and passes: the next request signs.
TEST_F(SignTest, KeyServiceFailureWhileSigning) {
  const std::string input = proofFor(jwk, "https://app.example.com/t", clock);
  keys->failCall(SoftKeyService::Op::sign);
  const Json failed = sign(input);
  EXPECT_EQ(failed, (Json{{"id", 3}, {"ok", false}, {"error", "chip_error"}}));
  EXPECT_FALSE(refusalFromCode(failed.value("error", "")));

  const Json answer = sign(input);
  ASSERT_EQ(answer.value("ok", false), true) << answer;
  EXPECT_TRUE(verifiesEs256(jwk, input, answer["sig"]));
}

// The guard runs before the key is used: a refused proof costs no signing
// call even when the key service would fail it.
TEST_F(SignTest, RefusalBeforeKeyServiceFailure) {
  keys->failCall(SoftKeyService::Op::sign);
  EXPECT_EQ(sign(proofFor(jwk, "https://app.example.com/t", clock - 1000))["error"], "wrong_time");
  EXPECT_EQ(sign(proofFor(jwk, "https://app.example.com/t", clock))["error"], "chip_error");
}

}  // namespace
}  // namespace qseal
