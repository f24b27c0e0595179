// Key attestation against swtpm provisioned with endorsement keys and their
// certificates by a local CA: "enroll", "activate" and "attest" through the
// host's request handler, checked as a relying party checks them.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "helper.h"
#include "keys/tpm_key_file.h"
#include "keys/tpm_key_service.h"
#include "keys/tpm_marshal.h"
#include "keys/tpm_templates.h"
#include "store.h"
#include "support/attest_check.h"
#include "support/credential.h"
#include "support/endorsed_swtpm.h"
#include "support/es256.h"
#include "support/host_process.h"
#include "support/resource_manager.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::Blob;
using testing::Challenge;
using testing::makeCredential;
using testing::EndorsedSwtpm;
using testing::TempDir;

constexpr const char* kSite = "https://app.example.com";
constexpr const char* kOtherSite = "https://other.example.com";
constexpr const char* kNonce = "n0nce-of-a-relying-party_0123456789";

Blob bytesOfB64(const Json& text) { return testing::b64urlDecodeIndependently(text.get<std::string>()); }
std::string b64(const Blob& b) { return testing::b64urlEncodeIndependently(b.data(), b.size()); }

// One host, in process, on one TPM and one store.
struct Host {
  Host(const std::string& tcti, const std::string& dir) : Host(tcti, dir, dir + "/store") {}
  // Its own runtime directory and cache home under dir, on a store that
  // may be another's.
  Host(const std::string& tcti, const std::string& dir, const std::string& root)
      : store(std::make_shared<SealStore>(root, makeTpmKeyService(tcti, dir + "/run", dir + "/cache"))),
        helper{store} {
    mkdir((dir + "/run").c_str(), 0700);
    // The machine's policy lets this test's extension enroll with every site the tests use.
    helper.caller = "chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/";
    for (const char* site : {"https://app.example.com", "https://one.example", "https://other.example.com",
                             "https://three.example", "https://two.example"})
      helper.policy.allow(helper.caller, site);
  }
  Json call(Json request) { return helper.answer(std::move(request)); }
  std::shared_ptr<SealStore> store;
  Helper helper;
};

std::string outcome(const Json& answer) { return answer.value("ok", false) ? "ok" : answer.value("error", "?"); }

Json enrollRequest(const char* site, const Json& ek) {
  Json r = {{"op", "enroll"}, {"site", site}};
  if (!ek.is_null()) r["ek"] = ek;
  return r;
}

Json activateRequest(const char* site, const Challenge& c, const Json& ek) {
  Json r = {{"op", "activate"}, {"site", site}, {"credentialBlob", c.credentialBlob},
            {"encryptedSecret", c.encryptedSecret}};
  if (!ek.is_null()) r["ek"] = ek;
  return r;
}

Json attestRequest(const char* site, const Json& kid, const Json& nonce) {
  return Json{{"op", "attest"}, {"site", site}, {"kid", kid}, {"nonce", nonce}};
}

std::string dpopInput(const Json& jwk, const std::string& jti) {
  const Json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  const Json claims = {{"jti", jti}, {"htm", "POST"}, {"htu", std::string(kSite) + "/token"},
                       {"iat", static_cast<std::int64_t>(std::time(nullptr))}};
  return Codec::toB64url(header.dump()) + "." + Codec::toB64url(claims.dump());
}

class AttestationTest : public ::testing::Test {
 protected:
  void SetUp() override { QSEAL_REQUIRE_ENDORSED_SWTPM(); }
  Blob akName(const Json& enrolled) { return testing::nameOf(*testing::parsePublicArea(bytesOfB64(enrolled.at("ak")))); }
  Blob ekPublic(const Json& enrolled) { return bytesOfB64(enrolled.at("ek").at("public")); }
  TempDir dir;
};

// Each kind of endorsement key, through the whole flow a relying party runs:
// the certificate chains to the CA and names the EK, the credential for the
// AK comes back, and both keys are certified by that AK for this nonce.
TEST_F(AttestationTest, EnrolActivateAttestForEachKindOfEndorsementKey) {
  struct Case {
    const char* name;
    Json ek;
    std::uint16_t type, nameAlg;
    std::uint32_t attributes;
    std::uint16_t curveOrBits;
  };
  const std::vector<Case> cases = {
      {"no preference: ECC P-384, high range", nullptr, 0x0023, 0x000C, 0x000300F2, 0x0004},
      {"ecc", "ecc", 0x0023, 0x000C, 0x000300F2, 0x0004},
      {"rsa: RSA 2048, low range, PolicySecret", "rsa", 0x0001, 0x000B, 0x000300B2, 2048},
  };
  EndorsedSwtpm tpm;
  testing::Swtpm rp;
  Host host(tpm.tcti(), dir.path());
  const Json made = host.call(Json{{"op", "create"}, {"site", kSite}});
  ASSERT_EQ(outcome(made), "ok") << made.dump();
  Blob pinned;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json enrolled = host.call(enrollRequest(kSite, c.ek));
    ASSERT_EQ(outcome(enrolled), "ok") << enrolled.dump();
    const auto ek = testing::parsePublicArea(ekPublic(enrolled));
    ASSERT_TRUE(ek);
    EXPECT_EQ(ek->type, c.type);
    EXPECT_EQ(ek->nameAlg, c.nameAlg);
    EXPECT_EQ(ek->attributes, c.attributes);
    EXPECT_EQ(ek->type == 0x0023 ? ek->curve : ek->rsaBits, c.curveOrBits);
    EXPECT_EQ(enrolled.at("ek").at("manufacturer"), "IBM ");
    ASSERT_TRUE(enrolled.at("ek").contains("cert"));
    EXPECT_TRUE(testing::certificateNamesEk(bytesOfB64(enrolled.at("ek").at("cert")), EndorsedSwtpm::caRoot(),
                                            EndorsedSwtpm::caIssuer(), *ek));
    // One AK per site, whatever EK is asked for.
    if (pinned.empty()) pinned = bytesOfB64(enrolled.at("ak"));
    EXPECT_EQ(bytesOfB64(enrolled.at("ak")), pinned);

    const Challenge challenge = makeCredential(rp.tcti(), ekPublic(enrolled), akName(enrolled));
    const Json activated = host.call(activateRequest(kSite, challenge, c.ek));
    ASSERT_EQ(outcome(activated), "ok") << activated.dump();
    EXPECT_EQ(bytesOfB64(activated.at("credential")), challenge.secret);
  }

  const Json attested = host.call(attestRequest(kSite, made.at("kid"), kNonce));
  ASSERT_EQ(outcome(attested), "ok") << attested.dump();
  EXPECT_EQ(bytesOfB64(attested.at("ak")), pinned);
  const Blob qualifier = testing::qualifierOf(kSite, kNonce);
  for (const char* which : {"key", "computer"}) {
    EXPECT_EQ(testing::certificationFault(attested.at(which), pinned, qualifier), "") << which;
    // Another nonce or another site gives another qualifier.
    EXPECT_EQ(testing::certificationFault(attested.at(which), pinned, testing::qualifierOf(kSite, "another-nonce-0000")),
              "extraData");
    EXPECT_EQ(testing::certificationFault(attested.at(which), pinned, testing::qualifierOf(kOtherSite, kNonce)),
              "extraData");
  }
  const auto key = testing::parsePublicArea(bytesOfB64(attested.at("key").at("public")));
  const auto computer = testing::parsePublicArea(bytesOfB64(attested.at("computer").at("public")));
  EXPECT_EQ(testing::pointOf(*key), testing::pointOfJwk(made.at("jwk")));
  EXPECT_EQ(testing::pointOf(*computer), testing::pointOfJwk(made.at("seal").at("ck")));
  // The session key still signs afterwards.
  const Json signed_ = host.call(Json{{"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")},
                                      {"input", dpopInput(made.at("jwk"), "jti-after-attest-1")}});
  EXPECT_EQ(outcome(signed_), "ok") << signed_.dump();
}

// What the TPM's endorsement hierarchy allows decides each answer.
TEST_F(AttestationTest, EndorsementHierarchyStates) {
  struct Case {
    const char* name;
    EndorsedSwtpm::Provision provision;
    std::vector<std::string> tool;  // run on the TPM first; empty: nothing
    Json ek;
    std::string enrolled, activated;
    bool certificate;
  };
  const std::vector<Case> cases = {
      {"no certificate in NV, ECC", EndorsedSwtpm::Provision::uncertified, {}, nullptr, "ok", "ok", false},
      {"no certificate in NV, RSA", EndorsedSwtpm::Provision::uncertified, {}, "rsa", "ok", "ok", false},
      {"endorsement password, ECC high range: its own empty password",
       EndorsedSwtpm::Provision::certified, {"tpm2_changeauth", "-c", "e", "ehpass"}, "ecc", "ok", "ok", true},
      {"endorsement password, RSA low range: PolicySecret refused",
       EndorsedSwtpm::Provision::certified, {"tpm2_changeauth", "-c", "e", "ehpass"}, "rsa", "ok", "no_endorsement",
       true},
      {"endorsement hierarchy disabled, ECC", EndorsedSwtpm::Provision::certified,
       {"tpm2_hierarchycontrol", "-C", "p", "ehEnable", "clear"}, "ecc", "no_endorsement", "no_endorsement", true},
      {"endorsement hierarchy disabled, RSA", EndorsedSwtpm::Provision::certified,
       {"tpm2_hierarchycontrol", "-C", "p", "ehEnable", "clear"}, "rsa", "no_endorsement", "no_endorsement", true},
  };
  testing::Swtpm rp;
  // The AK and the EK public from a TPM in its ordinary state, for the
  // cases whose enrol is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndorsedSwtpm tpm(c.provision);
    TempDir home;
    Host host(tpm.tcti(), home.path());
    const Json before = host.call(enrollRequest(kSite, c.ek));
    ASSERT_EQ(outcome(before), "ok") << before.dump();
    if (!c.tool.empty()) {
      ASSERT_EQ(tpm.tool(c.tool), 0);
    }
    const Json enrolled = host.call(enrollRequest(kSite, c.ek));
    EXPECT_EQ(outcome(enrolled), c.enrolled) << enrolled.dump();
    if (outcome(enrolled) == "ok") {
      EXPECT_EQ(enrolled.at("ek").contains("cert"), c.certificate);
      EXPECT_EQ(enrolled.at("ek").at("public"), before.at("ek").at("public"));
    }
    const Challenge challenge = makeCredential(rp.tcti(), ekPublic(before), akName(before));
    const Json activated = host.call(activateRequest(kSite, challenge, c.ek));
    EXPECT_EQ(outcome(activated), c.activated) << activated.dump();
    if (outcome(activated) == "ok") {
      EXPECT_EQ(bytesOfB64(activated.at("credential")), challenge.secret);
    }
  }
}

// A credential the TPM must refuse: not made for this TPM's EK, or not for
// this site's AK, or changed on the way.
TEST_F(AttestationTest, CredentialsNotMadeForThisKeyAreRefused) {
  EndorsedSwtpm tpm;
  EndorsedSwtpm another(EndorsedSwtpm::Provision::uncertified);
  testing::Swtpm rp;
  Host host(tpm.tcti(), dir.path());
  TempDir otherHome;
  Host elsewhere(another.tcti(), otherHome.path());
  const Json site = host.call(enrollRequest(kSite, nullptr));
  const Json otherSite = host.call(enrollRequest(kOtherSite, nullptr));
  const Json otherTpm = elsewhere.call(enrollRequest(kSite, nullptr));
  for (const Json* a : {&site, &otherSite, &otherTpm}) ASSERT_EQ(outcome(*a), "ok") << a->dump();
  ASSERT_NE(site.at("ak"), otherSite.at("ak"));

  Challenge tampered = makeCredential(rp.tcti(), ekPublic(site), akName(site));
  Blob blob = testing::b64urlDecodeIndependently(tampered.credentialBlob);
  blob[blob.size() - 3] ^= 0x01;  // inside the encrypted identity
  tampered.credentialBlob = b64(blob);
  struct Case {
    const char* name;
    Challenge challenge;
    Json ek;
  };
  const std::vector<Case> cases = {
      {"for another TPM's EK", makeCredential(rp.tcti(), ekPublic(otherTpm), akName(site)), nullptr},
      {"for another site's AK", makeCredential(rp.tcti(), ekPublic(site), akName(otherSite)), nullptr},
      {"one byte changed", tampered, nullptr},
      {"for the ECC EK, activated with the RSA one", makeCredential(rp.tcti(), ekPublic(site), akName(site)), "rsa"},
  };
  for (const Case& c : cases) {
    const Json answer = host.call(activateRequest(kSite, c.challenge, c.ek));
    EXPECT_EQ(outcome(answer), "bad_credential") << c.name << ": " << answer.dump();
  }
  // And the same challenge, untouched, for the right key works.
  const Challenge good = makeCredential(rp.tcti(), ekPublic(site), akName(site));
  EXPECT_EQ(outcome(host.call(activateRequest(kSite, good, nullptr))), "ok");
}

// Ill-formed members are refused before the TPM is asked, each with its
// operation's code; a site without an AK has nothing to activate.
TEST_F(AttestationTest, MalformedMembers) {
  EndorsedSwtpm tpm;
  Host host(tpm.tcti(), dir.path());
  const Json made = host.call(Json{{"op", "create"}, {"site", kSite}});
  ASSERT_EQ(outcome(made), "ok");
  const Json enrolled = host.call(enrollRequest(kSite, nullptr));
  ASSERT_EQ(outcome(enrolled), "ok");
  testing::Swtpm rp;
  const Challenge c = makeCredential(rp.tcti(), ekPublic(enrolled), akName(enrolled));
  auto withBlob = [&](const Json& blob) {
    Json r = activateRequest(kSite, c, nullptr);
    r["credentialBlob"] = blob;
    return r;
  };
  auto withSecret = [&](const Json& secret) {
    Json r = activateRequest(kSite, c, nullptr);
    r["encryptedSecret"] = secret;
    return r;
  };
  Blob blob = testing::b64urlDecodeIndependently(c.credentialBlob);
  Blob trailing = blob;
  trailing.push_back(0);
  Blob shortPrefix = blob;
  shortPrefix[1] -= 1;
  Blob oversize(135, 0xAB);
  oversize[0] = 0;
  oversize[1] = 133;
  Blob oversizeSecret(515, 0xCD);
  oversizeSecret[0] = 0x02;
  oversizeSecret[1] = 0x01;
  auto nonceOf = [](std::size_t n, char c = 'a') { return std::string(n, c); };
  struct Case {
    const char* name;
    Json request;
    std::string expect;
  };
  Json noBlob = activateRequest(kSite, c, nullptr);
  noBlob.erase("credentialBlob");
  const std::vector<Case> cases = {
      {"activate: no credentialBlob", noBlob, "bad_credential"},
      {"activate: credentialBlob a number", withBlob(7), "bad_credential"},
      {"activate: credentialBlob not base64url", withBlob("a+b/" + c.credentialBlob), "bad_credential"},
      {"activate: credentialBlob padded", withBlob(c.credentialBlob + "="), "bad_credential"},
      {"activate: a trailing byte", withBlob(b64(trailing)), "bad_credential"},
      {"activate: size prefix one short", withBlob(b64(shortPrefix)), "bad_credential"},
      {"activate: credentialBlob over 134 bytes", withBlob(b64(oversize)), "bad_credential"},
      {"activate: encryptedSecret over 514 bytes", withSecret(b64(oversizeSecret)), "bad_credential"},
      {"activate: encryptedSecret empty", withSecret(""), "bad_credential"},
      {"activate: a site with no AK", activateRequest(kOtherSite, c, nullptr), "bad_credential"},
      {"activate: ek neither ecc nor rsa", activateRequest(kSite, c, "ECC"), "no_endorsement"},
      {"enroll: ek empty", enrollRequest(kSite, ""), "no_endorsement"},
      {"enroll: ek a number", enrollRequest(kSite, 2), "no_endorsement"},
      {"enroll: ek p384", enrollRequest(kSite, "p384"), "no_endorsement"},
      {"attest: no nonce", Json{{"op", "attest"}, {"site", kSite}, {"kid", made.at("kid")}}, "bad_nonce"},
      {"attest: nonce a number", attestRequest(kSite, made.at("kid"), 1234567890123456789), "bad_nonce"},
      {"attest: nonce of 15", attestRequest(kSite, made.at("kid"), nonceOf(15)), "bad_nonce"},
      {"attest: nonce of 16", attestRequest(kSite, made.at("kid"), nonceOf(16)), "ok"},
      {"attest: nonce of 128", attestRequest(kSite, made.at("kid"), nonceOf(128, '_')), "ok"},
      {"attest: nonce of 129", attestRequest(kSite, made.at("kid"), nonceOf(129)), "bad_nonce"},
      {"attest: nonce with =", attestRequest(kSite, made.at("kid"), nonceOf(20) + "="), "bad_nonce"},
      {"attest: nonce with +", attestRequest(kSite, made.at("kid"), nonceOf(10) + "+" + nonceOf(10)), "bad_nonce"},
      {"attest: nonce with a space", attestRequest(kSite, made.at("kid"), nonceOf(10) + " " + nonceOf(10)),
       "bad_nonce"},
      {"attest: unknown kid", attestRequest(kSite, "AAAAAAAAAAAAAAAAAAAAAA", kNonce), "unknown_key"},
      {"attest: no kid", Json{{"op", "attest"}, {"site", kSite}, {"nonce", kNonce}}, "unknown_key"},
      {"attest: another site's kid", attestRequest(kOtherSite, made.at("kid"), kNonce), "unknown_key"},
      {"attest: kid a number", attestRequest(kSite, 5, kNonce), "unknown_key"},
      {"attest: bad nonce before an unknown kid", attestRequest(kSite, "nope", "short"), "bad_nonce"},
      {"enroll: bad site", enrollRequest("https://App.example.com", nullptr), "bad_origin"},
  };
  for (const Case& k : cases) {
    const Json answer = host.call(k.request);
    EXPECT_EQ(outcome(answer), k.expect) << k.name << ": " << answer.dump();
  }
  // Refused requests leave no AK for a site that had none.
  EXPECT_FALSE(testing::pathExists(host.store->attestationKeyPath(kOtherSite)));
}

// A store wiped under a site: the old kid is unknown, and the site's next
// attestation key is another one, which a relying party that pinned the
// first refuses.
TEST_F(AttestationTest, WipedStoreGivesANewAttestationKey) {
  EndorsedSwtpm tpm;
  Host host(tpm.tcti(), dir.path());
  const Json made = host.call(Json{{"op", "create"}, {"site", kSite}});
  const Json first = host.call(attestRequest(kSite, made.at("kid"), kNonce));
  ASSERT_EQ(outcome(first), "ok") << first.dump();
  std::filesystem::remove_all(dir / "store");
  EXPECT_EQ(outcome(host.call(attestRequest(kSite, made.at("kid"), kNonce))), "unknown_key");
  const Json again = host.call(Json{{"op", "create"}, {"site", kSite}});
  const Json second = host.call(attestRequest(kSite, again.at("kid"), kNonce));
  ASSERT_EQ(outcome(second), "ok") << second.dump();
  EXPECT_NE(second.at("ak"), first.at("ak"));
  // Each is sound on its own; only the pin tells them apart.
  const Blob qualifier = testing::qualifierOf(kSite, kNonce);
  EXPECT_EQ(testing::certificationFault(second.at("key"), bytesOfB64(second.at("ak")), qualifier), "");
  EXPECT_EQ(testing::certificationFault(second.at("key"), bytesOfB64(first.at("ak")), qualifier), "signature");
}

// A computer key whose file went after the site's attestation key was made
// is made again within "attest", on a bare TPM of three object slots too,
// where the parent, the session key and the held attestation key fill them.
TEST_F(AttestationTest, AComputerKeyLostIsMadeAgainInAttest) {
  EndorsedSwtpm tpm;
  Host host(tpm.tcti(), dir.path());
  const Json made = host.call(Json{{"op", "create"}, {"site", kSite}});
  const Json first = host.call(attestRequest(kSite, made.at("kid"), kNonce));
  ASSERT_EQ(outcome(first), "ok") << first.dump();
  std::filesystem::remove(host.store->computerKeyPath(kSite));
  const Json second = host.call(attestRequest(kSite, made.at("kid"), kNonce));
  ASSERT_EQ(outcome(second), "ok") << second.dump();
  EXPECT_EQ(second.at("ak"), first.at("ak"));
  EXPECT_NE(second.at("computer").at("public"), first.at("computer").at("public"));
  const Blob qualifier = testing::qualifierOf(kSite, kNonce);
  for (const char* which : {"key", "computer"})
    EXPECT_EQ(testing::certificationFault(second.at(which), bytesOfB64(second.at("ak")), qualifier), "") << which;
}

// One store used with two TPMs by turns (a roaming home, a test TPM pointed
// at the real store): each TPM's attestation key is another's "not here",
// moved aside and never destroyed, so each TPM keeps its own key every time.
TEST_F(AttestationTest, AStoreUsedWithTwoTpmsKeepsEachOnesKey) {
  EndorsedSwtpm first;
  EndorsedSwtpm second(EndorsedSwtpm::Provision::uncertified);  // other seeds
  TempDir cacheA, cacheB;
  auto hostOn = [&](const EndorsedSwtpm& tpm, const TempDir& cache) {
    return std::make_unique<Host>(tpm.tcti(), cache.path(), dir / "store");
  };
  std::map<int, Json> aks;
  for (int round = 0; round < 3; ++round) {
    for (int which = 0; which < 2; ++which) {
      auto host = which == 0 ? hostOn(first, cacheA) : hostOn(second, cacheB);
      const Json enrolled = host->call(enrollRequest(kSite, nullptr));
      ASSERT_EQ(outcome(enrolled), "ok") << "round " << round << ", TPM " << which << ": " << enrolled.dump();
      if (round == 0) aks[which] = enrolled.at("ak");
      EXPECT_EQ(enrolled.at("ak"), aks[which]) << "round " << round << ", TPM " << which;
    }
  }
  EXPECT_NE(aks[0], aks[1]);
}

// Hosts killed on a bare TPM leave copies of our primary and of the site's
// attestation key in its three slots: the next host takes the slots back
// (they are copies of our own kinds of object under our primary) and attests.
TEST_F(AttestationTest, LeakedAttestationKeysAreTakenBackOnABareTpm) {
  EndorsedSwtpm tpm;
  Json made;
  {
    Host first(tpm.tcti(), dir.path());
    made = first.call(Json{{"op", "create"}, {"site", kSite}});
    ASSERT_EQ(outcome(first.call(attestRequest(kSite, made.at("kid"), kNonce))), "ok");
  }
  // What a killed host leaves: our primary and the AK under it, twice over.
  const std::string stored = testing::readText(SealStore(dir / "store", nullptr).attestationKeyPath(kSite));
  const auto file = parseTpmKeyFile(bytesOf(stored));
  ASSERT_TRUE(file);
  const auto pub = unmarshalPublic(file->publicArea);
  const auto priv = unmarshalPrivate(file->privateArea);
  ASSERT_TRUE(pub && priv);
  TSS2_TCTI_CONTEXT* t = nullptr;
  ESYS_CONTEXT* e = nullptr;
  ASSERT_EQ(Tss2_TctiLdr_Initialize(tpm.tcti().c_str(), &t), 0u);
  ASSERT_EQ(Esys_Initialize(&e, t, nullptr), 0u);
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_PUBLIC tmpl = parentTemplate();
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  ESYS_TR primary = ESYS_TR_NONE;
  ASSERT_EQ(Esys_CreatePrimary(e, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl,
                               &outside, &pcrs, &primary, nullptr, nullptr, nullptr, nullptr),
            0u);
  for (int i = 0; i < 2; ++i) {
    ESYS_TR ak = ESYS_TR_NONE;
    ASSERT_EQ(Esys_Load(e, primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &*priv, &*pub, &ak), 0u);
  }
  Esys_Finalize(&e);  // the objects stay: nothing manages this TPM
  Tss2_TctiLdr_Finalize(&t);

  Host next(tpm.tcti(), dir.path());  // the same user: the same cache home
  const Json attested = next.call(attestRequest(kSite, made.at("kid"), kNonce));
  ASSERT_EQ(outcome(attested), "ok") << attested.dump();
  EXPECT_EQ(testing::certificationFault(attested.at("key"), bytesOfB64(attested.at("ak")),
                                        testing::qualifierOf(kSite, kNonce)),
            "");
}

// The real binary over its pipes, as a browser runs it: the whole flow, and
// the files it leaves.
TEST(AttestationHost, TheBinaryServesTheWholeFlow) {
  QSEAL_REQUIRE_ENDORSED_SWTPM();
  EndorsedSwtpm tpm;
  testing::Swtpm rp;
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "run").c_str(), 0700), 0);
  // The machine's policy, in the per-user file, lets the extension Chromium names enroll with the site.
  const std::string extension = "chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/";
  ASSERT_EQ(mkdir((dir / "config").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "config/quorvel-seal").c_str(), 0700), 0);
  std::ofstream(dir / "config/quorvel-seal/attestation-allow") << extension << " " << kSite << "\n";
  const testing::EnvChanges env = {{"QUORVEL_SEAL_TCTI", tpm.tcti()},
                                   {"QUORVEL_SEAL_HOME", dir / "store"},
                                   {"XDG_RUNTIME_DIR", dir / "run"},
                                   {"XDG_CACHE_HOME", dir / "cache"},
                                   {"XDG_CONFIG_HOME", dir / "config"}};
  {
    // Started by no browser, or for another extension, the host does not enroll.
    testing::LiveHost nameless(env);
    EXPECT_EQ(outcome(nameless.call(Json{{"id", 1}, {"op", "enroll"}, {"site", kSite}})), "enroll_not_allowed");
    testing::LiveHost other(env, QSEAL_BINARY, {.args = {"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/"}});
    EXPECT_EQ(outcome(other.call(Json{{"id", 1}, {"op", "enroll"}, {"site", kSite}})), "enroll_not_allowed");
  }
  testing::LiveHost host(env, QSEAL_BINARY, {.args = {extension}});
  const Json made = host.call(Json{{"id", 1}, {"op", "create"}, {"site", kSite}});
  ASSERT_EQ(outcome(made), "ok") << made.dump();
  EXPECT_FALSE(testing::pathExists(dir / "store/attest")) << "made only on a site's first enroll or attest";
  const Json enrolled = host.call(Json{{"id", 2}, {"op", "enroll"}, {"site", kSite}});
  ASSERT_EQ(outcome(enrolled), "ok") << enrolled.dump();
  EXPECT_EQ(enrolled.at("id"), 2);
  const Blob ak = bytesOfB64(enrolled.at("ak"));
  const Challenge c =
      makeCredential(rp.tcti(), bytesOfB64(enrolled.at("ek").at("public")), testing::nameOf(*testing::parsePublicArea(ak)));
  const Json activated = host.call(Json{{"id", 3}, {"op", "activate"}, {"site", kSite},
                                        {"credentialBlob", c.credentialBlob}, {"encryptedSecret", c.encryptedSecret}});
  ASSERT_EQ(outcome(activated), "ok") << activated.dump();
  EXPECT_EQ(bytesOfB64(activated.at("credential")), c.secret);
  const Json attested = host.call(attestRequest(kSite, made.at("kid"), kNonce));
  ASSERT_EQ(outcome(attested), "ok") << attested.dump();
  EXPECT_EQ(bytesOfB64(attested.at("ak")), ak);
  for (const char* which : {"key", "computer"})
    EXPECT_EQ(testing::certificationFault(attested.at(which), ak, testing::qualifierOf(kSite, kNonce)), "") << which;
  EXPECT_EQ(testing::modeOf(dir / "store/attest"), 0700u);
  const std::string file = SealStore(dir / "store", nullptr).attestationKeyPath(kSite);
  EXPECT_EQ(testing::modeOf(file), 0600u);
  // Named as the site's computer key is, in its own directory.
  std::vector<std::string> computer, attest;
  for (const auto& e : std::filesystem::directory_iterator(dir / "store/computer")) computer.push_back(e.path().filename());
  for (const auto& e : std::filesystem::directory_iterator(dir / "store/attest")) attest.push_back(e.path().filename());
  ASSERT_EQ(computer.size(), 1u);
  EXPECT_EQ(attest, computer);
  // A killed host's temporary there is swept like those elsewhere, once stale.
  const std::string stale = dir / "store/attest/.quorvel-tmp-killed", fresh = dir / "store/attest/.quorvel-tmp-live";
  testing::writeText(stale, "x");
  testing::writeText(fresh, "x");
  const timespec old[2] = {{std::time(nullptr) - 600, 0}, {std::time(nullptr) - 600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(outcome(host.call(Json{{"id", 4}, {"op", "enroll"}, {"site", kSite}})), "ok");
  EXPECT_FALSE(testing::pathExists(stale));
  EXPECT_TRUE(testing::pathExists(fresh));
  EXPECT_EQ(host.finish(), 0);
}

// Several hosts asking for a site's first attestation key at once, behind a
// resource manager as on a real machine: one file, and every answer names it.
TEST(AttestationRace, ManyHostsOneAttestationKeyPerSite) {
  QSEAL_REQUIRE_RESOURCE_MANAGER();
  testing::ResourceManager rm;
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "run").c_str(), 0700), 0);
  testing::EnvChanges env = rm.env();
  env["QUORVEL_SEAL_TCTI"] = rm.tcti();
  env["QUORVEL_SEAL_HOME"] = dir / "store";
  env["XDG_RUNTIME_DIR"] = dir / "run";
  env["XDG_CACHE_HOME"] = dir / "cache";
  constexpr int kHosts = 4;
  std::vector<std::unique_ptr<testing::LiveHost>> hosts;
  for (int i = 0; i < kHosts; ++i) hosts.push_back(std::make_unique<testing::LiveHost>(env));
  const std::vector<std::string> sites = {"https://one.example", "https://two.example", "https://three.example"};
  for (const std::string& site : sites) {
    SCOPED_TRACE(site);
    const Json made = hosts[0]->call(Json{{"id", 0}, {"op", "create"}, {"site", site}});
    ASSERT_EQ(outcome(made), "ok") << made.dump();
    for (int i = 0; i < kHosts; ++i)
      hosts[i]->sendRaw(testing::frame(
          Json{{"id", i}, {"op", "attest"}, {"site", site}, {"kid", made.at("kid")}, {"nonce", kNonce}}.dump()));
    std::vector<Json> answers;
    for (int i = 0; i < kHosts; ++i) {
      const std::optional<std::string> frame = hosts[i]->readFrame();
      ASSERT_TRUE(frame);
      answers.push_back(Json::parse(*frame));
    }
    const std::string file = SealStore(dir / "store", nullptr).attestationKeyPath(site);
    const std::string stored = testing::readText(file);
    std::size_t keys = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "store/attest"))
      keys += entry.path().filename().string().find(".key") != std::string::npos;
    EXPECT_EQ(keys, &site - &sites[0] + 1u) << "one file per site, and nothing else";
    for (const Json& a : answers) {
      ASSERT_EQ(outcome(a), "ok") << a.dump();
      EXPECT_EQ(a.at("ak"), answers[0].at("ak"));
      EXPECT_EQ(testing::certificationFault(a.at("key"), bytesOfB64(a.at("ak")), testing::qualifierOf(site, kNonce)),
                "");
    }
    // The file's public area is the one every answer gave.
    const Blob public_ = bytesOfB64(answers[0].at("ak"));
    EXPECT_NE(stored.find(std::string(public_.begin(), public_.end())), std::string::npos);
  }
}

}  // namespace
}  // namespace qseal
