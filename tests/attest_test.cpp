// The attestation operations' own rules, before any TPM: the nonce, the
// credential members' form, the qualifier, the order of checks, and a key
// store that cannot attest.
#include "attest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec.h"
#include "helper.h"
#include "keys/soft_key_service.h"
#include "support/attest_check.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

TEST(AttestNonce, SixteenToOneHundredTwentyEightBase64urlCharacters) {
  struct Case {
    std::string nonce;
    bool ok;
  };
  // Most bad-character rows put one such character after 15 good ones, reaching the least length
  // of 16, so the refusal is due to the character and not the length. The accented letter is two
  // bytes, giving 17. The 22-character row shows that the length need not be a multiple of four.
  const std::vector<Case> cases = {
      {std::string(15, 'a'), false}, {std::string(16, 'a'), true},   {std::string(128, 'Z'), true},
      {std::string(129, 'a'), false}, {"", false},                   {std::string(15, 'a') + "=", false},
      {std::string(15, 'a') + "+", false}, {std::string(15, 'a') + "/", false}, {std::string(15, 'a') + " ", false},
      {"abcdefghijklmnop-_09AZ", true}, {std::string(15, 'a') + "\xc3\xa9", false}, {std::string(16, '.'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNonce(c.nonce), c.ok) << '"' << c.nonce << '"';
}

TEST(AttestCredentialMember, ExactlyOneTpm2bOfBoundedSize) {
  auto b64 = [](const Bytes& b) { return Codec::toB64url(b); };
  // Builds a two-byte big-endian size followed by that many bytes. For a body of 513 the size
  // bytes are 02 01 and the whole is 515 bytes long.
  auto tpm2b = [](std::size_t body) {
    Bytes b(2 + body, 0x5A);
    b[0] = static_cast<std::uint8_t>(body >> 8);
    b[1] = static_cast<std::uint8_t>(body);
    return b;
  };
  // The size still says 10 while 11 bytes follow; in shortBody below it says 10 while 9 follow.
  // Both must fail, as the size has to match the rest exactly.
  Bytes trailing = tpm2b(10);
  trailing.push_back(0);
  Bytes shortBody = tpm2b(10);
  shortBody.pop_back();
  struct Case {
    const char* name;
    std::string text;
    // Limit on the whole decoded structure, its two size bytes included: a body of 132 makes 134
    // and fits, 133 makes 135 and does not.
    std::size_t most;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"one byte", b64(tpm2b(1)), 134, true},
      {"the largest ID object", b64(tpm2b(132)), 134, true},
      {"one byte over", b64(tpm2b(133)), 134, false},
      {"the largest secret", b64(tpm2b(512)), 514, true},
      {"a secret one byte over", b64(tpm2b(513)), 514, false},
      {"empty body", b64(tpm2b(0)), 134, false},
      {"a trailing byte", b64(trailing), 134, false},
      {"a byte short", b64(shortBody), 134, false},
      {"padded", b64(tpm2b(4)) + "=", 134, false},
      {"standard alphabet", "+/" + b64(tpm2b(4)), 134, false},
      {"empty text", "", 134, false},
  };
  for (const Case& c : cases) EXPECT_EQ(oneTpm2b(c.text, c.most).has_value(), c.ok) << c.name;
}

TEST(AttestQualifier, BindsSiteAndNonceInTheirOwnLines) {
  struct Case {
    std::string site, nonce;
  };
  const std::vector<Case> cases = {{"https://a.example", "nonce-0123456789ab"},
                                   {"http://localhost:8080", std::string(128, '_')},
                                   {"https://x.example", "0123456789abcdef"}};
  for (const Case& c : cases) {
    const Digest q = attestQualifier(c.site, c.nonce);
    // The digest is copied into a Blob so that it can be compared with the value the test support
    // computes for the same site and nonce.
    EXPECT_EQ(testing::Blob(q.begin(), q.end()), testing::qualifierOf(c.site, c.nonce)) << c.site;
  }
  // Each part counts: another site, another nonce, a port.
  const Digest base = attestQualifier("https://a.example", "nonce-0123456789ab");
  EXPECT_NE(base, attestQualifier("https://b.example", "nonce-0123456789ab"));
  EXPECT_NE(base, attestQualifier("https://a.example", "nonce-0123456789ac"));
  // The site counts as written: even the default https port, when spelled out, gives another
  // qualifier.
  EXPECT_NE(base, attestQualifier("https://a.example:443", "nonce-0123456789ab"));
}

class SoftAttestTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<SoftKeyService> keys = std::make_shared<SoftKeyService>();
  Helper helper{std::make_shared<SealStore>(dir / "root", keys), [] { return std::int64_t{1'700'000'000}; },
                AttestationPolicy::fromTexts({"chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/ https://a.example\n"}),
                "chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/"};
  std::string ask(Json request) {
    const Json answer = helper.answer(std::move(request));
    return answer.value("ok", false) ? "ok" : answer.value("error", "?");
  }
};

// A key store without an endorsement key answers "no_endorsement", after
// the checks that come first, and makes no attestation directory.
TEST_F(SoftAttestTest, AStoreThatCannotAttestAnswersNoEndorsement) {
  // The attest rows need a kid that exists, or they would stop at "unknown_key". The assertion
  // ends the test here if creation failed, before made.at("kid") is read.
  const Json made = helper.answer(Json{{"op", "create"}, {"site", "https://a.example"}});
  ASSERT_EQ(made.value("ok", false), true);
  // Forty characters of the base64url alphabet, well within 16 to 128, so it passes as a nonce.
  const std::string blob(40, 'A');
  struct Case {
    const char* name;
    Json request;
    std::string expect;
    bool present = true;
  };
  // Rows named "first" pair the store's inability to attest with an earlier fault, and the earlier
  // fault must be the one reported. The last two fix the order around the chip: with it absent a
  // plain enroll gives "no_chip", but an unknown `ek` is noticed before that and gives
  // "no_endorsement".
  const std::vector<Case> cases = {
      {"enroll", {{"op", "enroll"}, {"site", "https://a.example"}}, "no_endorsement"},
      {"enroll rsa", {{"op", "enroll"}, {"site", "https://a.example"}, {"ek", "rsa"}}, "no_endorsement"},
      {"activate",
       {{"op", "activate"}, {"site", "https://a.example"}, {"credentialBlob", "AAFB"}, {"encryptedSecret", "AAFB"}},
       "no_endorsement"},
      {"attest", {{"op", "attest"}, {"site", "https://a.example"}, {"kid", made.at("kid")}, {"nonce", blob}},
       "no_endorsement"},
      {"attest, unknown kid first",
       {{"op", "attest"}, {"site", "https://a.example"}, {"kid", "AAAAAAAAAAAAAAAAAAAAAA"}, {"nonce", blob}},
       "unknown_key"},
      {"attest, bad nonce first", {{"op", "attest"}, {"site", "https://a.example"}, {"kid", made.at("kid")}},
       "bad_nonce"},
      {"activate, bad credential first",
       {{"op", "activate"}, {"site", "https://a.example"}, {"credentialBlob", "AAF"}, {"encryptedSecret", "AAFB"}},
       "bad_credential"},
      {"enroll, bad site first", {{"op", "enroll"}, {"site", "https://a.example/"}}, "bad_origin"},
      {"enroll without a chip", {{"op", "enroll"}, {"site", "https://a.example"}}, "no_chip", false},
      {"enroll without a chip, bad ek first",
       {{"op", "enroll"}, {"site", "https://a.example"}, {"ek", "dsa"}}, "no_endorsement", false},
  };
  for (const Case& c : cases) {
    // Set for each row because the service outlives it; otherwise an absent chip would carry over
    // into the next one.
    keys->setPresent(c.present);
    EXPECT_EQ(ask(c.request), c.expect) << c.name;
  }
  EXPECT_FALSE(testing::pathExists(dir / "root/attest"));
}

// "enroll" answers only for an extension and a site the machine's policy
// lists together, before anything touches the store or the chip; the
// other operations are outside the policy.
TEST_F(SoftAttestTest, EnrollAnswersOnlyWhatThePolicyLists) {
  const std::string chromium = "chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/";
  const AttestationPolicy policy = AttestationPolicy::fromTexts({
      "# allowed by the administrator\n"
      "chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/ https://a.example\n"
      "seal-sample@quorvel.example https://b.example\n"
      "chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/  https://c.example\n"  // two spaces: no entry
      "chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/ https://d.example/\n"  // not a site: no entry
      "https://e.example\n",                                                       // no caller: no entry
      "chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/ https://f.example",     // a second file, no final line feed
  });
  struct Case {
    const char* name;
    std::string caller;
    const char* site;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"listed", chromium, "https://a.example", "no_endorsement"},
      {"listed in the second file", chromium, "https://f.example", "no_endorsement"},
      {"another site", chromium, "https://b.example", "enroll_not_allowed"},
      {"the other browser's extension for its site", "seal-sample@quorvel.example", "https://b.example", "no_endorsement"},
      {"that extension for another's site", "seal-sample@quorvel.example", "https://a.example", "enroll_not_allowed"},
      {"a line with two spaces", chromium, "https://c.example", "enroll_not_allowed"},
      {"a line whose site has a path", chromium, "https://d.example", "enroll_not_allowed"},
      {"no caller named", "", "https://a.example", "enroll_not_allowed"},
      {"a caller that differs by its final slash", "chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg",
       "https://a.example", "enroll_not_allowed"},
  };
  for (const Case& c : cases) {
    helper.policy = policy;
    helper.caller = c.caller;
    EXPECT_EQ(ask(Json{{"op", "enroll"}, {"site", c.site}}), c.expect) << c.name;
  }
  // "attest" and "activate" are not the policy's: their refusals are their own.
  helper.caller = "";
  EXPECT_EQ(ask(Json{{"op", "activate"}, {"site", "https://b.example"}, {"credentialBlob", "AAFB"}, {"encryptedSecret", "AAFB"}}),
            "no_endorsement");
  EXPECT_EQ(ask(Json{{"op", "enroll"}, {"site", "https://a.example/"}}), "bad_origin");
  EXPECT_FALSE(testing::pathExists(dir / "root"));
  EXPECT_FALSE(AttestationPolicy().allows(chromium, "https://a.example"));
}

// The operations ask the key store for its attestor and need nothing of a
// TPM: over the software one, "enroll" names its endorsement key, "attest"
// answers certifications that pass a relying party's checks, and a
// credential not made for the key is refused.
TEST_F(SoftAttestTest, AnyAttestorServesTheOperations) {
  keys->enableAttestation();
  const std::string site = "https://a.example", nonce = "nonce-0123456789ab";
  const Json made = helper.answer(Json{{"op", "create"}, {"site", site}});
  ASSERT_EQ(made.value("ok", false), true);
  const Json enrolled = helper.answer(Json{{"op", "enroll"}, {"site", site}});
  ASSERT_EQ(enrolled.value("ok", false), true) << enrolled.dump();
  auto bytes = [](const Json& text) { return *Codec::fromB64url(text.get<std::string>()); };
  EXPECT_TRUE(testing::parsePublicArea(bytes(enrolled.at("ek").at("public"))).has_value());
  EXPECT_FALSE(enrolled.at("ek").contains("cert"));
  EXPECT_EQ(ask(Json{{"op", "enroll"}, {"site", site}, {"ek", "rsa"}}), "no_endorsement");
  const Json attested =
      helper.answer(Json{{"op", "attest"}, {"site", site}, {"kid", made.at("kid")}, {"nonce", nonce}});
  ASSERT_EQ(attested.value("ok", false), true) << attested.dump();
  const Bytes ak = bytes(attested.at("ak"));
  EXPECT_EQ(ak, bytes(enrolled.at("ak"))) << "one attestation key per site";
  for (const char* which : {"key", "computer"})
    EXPECT_EQ(testing::certificationFault(attested.at(which), ak, testing::qualifierOf(site, nonce)), "") << which;
  // Of the credential members' form but made for no key here: refused, as
  // the TPM refuses it.
  EXPECT_EQ(ask(Json{{"op", "activate"}, {"site", site}, {"credentialBlob", "AAFB"}, {"encryptedSecret", "AAFB"}}),
            "bad_credential");
}

// No file is read or made before the nonce is found good.
TEST_F(SoftAttestTest, ABadNonceTouchesNoFile) {
  // Both members are bad here, an unknown kid and a five-character nonce; "bad_nonce" shows that
  // the nonce is judged before the key is looked up.
  EXPECT_EQ(ask(Json{{"op", "attest"}, {"site", "https://a.example"}, {"kid", "AAAAAAAAAAAAAAAAAAAAAA"},
                     {"nonce", "short"}}),
            "bad_nonce");
  // No key was created in this test, so even the store's root must be absent; this also holds the
  // fixture's building of the store to making no directory.
  EXPECT_FALSE(testing::pathExists(dir / "root"));
}

}  // namespace
}  // namespace qseal
