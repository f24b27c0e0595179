// What each request costs the TPM, counted from a trace of the commands the
// host sends (libtss2-tcti-pcap in front of the route): the key used last
// stays loaded, and behind a resource manager nothing else is held between
// requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "helper.h"
#include "keys/tpm_key_service.h"
#include "store.h"
#include "support/host_process.h"
#include "support/resource_manager.h"
#include "support/swtpm.h"
#include "support/tpm_pcap.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::TempDir;
using testing::TpmRoute;

constexpr const char* kSite = "https://app.example.com";

std::string dpopInput(const Json& jwk, std::int64_t iat, const std::string& jti) {
  const Json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  const Json claims = {{"jti", jti}, {"htm", "POST"}, {"htu", std::string(kSite) + "/token"}, {"iat", iat}};
  return Codec::toB64url(header.dump()) + "." + Codec::toB64url(claims.dump());
}

constexpr std::int64_t kNow = 1'700'000'000;

class TpmEconomyTest : public ::testing::TestWithParam<TpmRoute> {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_ROUTE(GetParam());
    tpm = testing::startTpm(GetParam());
    // Read by the pcap TCTI when it opens, in this process.
    setenv("TCTI_PCAP_FILE", trace().c_str(), 1);
    keys = makeTpmKeyService("pcap:" + tpm->tcti(), dir / "run");
    helper = std::make_unique<Helper>(Helper{std::make_shared<SealStore>(dir / "store", keys), [] { return kNow; }});
  }
  void TearDown() override { unsetenv("TCTI_PCAP_FILE"); }

  std::string trace() const { return dir / "trace.pcap"; }

  // The answer, and the commands the request sent.
  std::pair<Json, std::vector<std::string>> step(const Json& request) {
    Json answer = helper->answer(request);
    return {answer, testing::tpmCommandsSince(trace(), offset)};
  }

  bool bare() const { return GetParam() == TpmRoute::bare; }

  TempDir dir;
  std::unique_ptr<testing::TestTpm> tpm;
  std::shared_ptr<KeyService> keys;
  std::unique_ptr<Helper> helper;
  std::size_t offset = 0;
};

using Commands = std::vector<std::string>;

// The most objects this process has loaded in the TPM while `next` runs,
// counting what `before` left held: a new connection behind a resource
// manager holds nothing.
std::size_t mostHeldDuring(const Commands& before, const Commands& next) {
  std::size_t held = 0;
  auto step = [&](const std::string& c) {
    if (c == "connect") held = 0;
    if (c == "CreatePrimary" || c == "Load" || c == "ContextLoad") ++held;
    if (c == "FlushContext" && held > 0) --held;
  };
  for (const std::string& c : before) step(c);
  std::size_t most = held;
  for (const std::string& c : next) {
    step(c);
    most = std::max(most, held);
  }
  return most;
}

TEST_P(TpmEconomyTest, EachRequestSendsOnlyWhatItNeeds) {
  Json session, other;  // answers to the two creates
  std::string kid, jwkText;
  struct Step {
    const char* name;
    std::function<Json()> request;
    std::string expect;  // "ok" or the error code
    Commands bare, managed;
    std::size_t mostHeld = 2;  // objects held at once: the parent and one key
  };
  auto attest = [&](const Json& made) {
    return Json{{"id", 2}, {"op", "attest"}, {"site", kSite}, {"kid", made.at("kid")}, {"nonce", "economy-nonce-0001"}};
  };
  auto sign = [&](const Json& made, const Json& jwk, const char* jti) {
    return Json{{"id", 1}, {"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")},
                {"input", dpopInput(jwk, kNow, jti)}};
  };
  const std::vector<Step> steps = {
      {"hello", [] { return Json{{"op", "hello"}}; }, "ok", {"connect", "GetRandom"}, {"connect", "GetRandom"}},
      {"first create: parent, session key, computer key",
       [] { return Json{{"op", "create"}, {"site", kSite}}; },
       "ok",
       {"GetRandom", "CreatePrimary", "ContextSave", "Create", "Create", "Load", "Sign"},
       {"GetRandom", "CreatePrimary", "ContextSave", "Create", "Create", "Load", "FlushContext", "Sign"}},
      {"sign with a key other than the last one",
       [&] { return sign(session, session.at("jwk"), "jti-economy-0001"); },
       "ok",
       {"ReadPublic", "FlushContext", "Load", "Sign"},
       {"FlushContext", "ContextLoad", "Load", "FlushContext", "Sign"}},
      {"warm sign", [&] { return sign(session, session.at("jwk"), "jti-economy-0002"); }, "ok", {"Sign"}, {"Sign"}},
      {"refused sign of the hot key",
       [&] { return sign(session, session.at("seal").at("ck"), "jti-economy-0003"); },
       "wrong_key",
       {},
       {}},
      {"hello with a key hot", [] { return Json{{"op", "hello"}}; }, "ok", {"GetRandom"}, {"GetRandom"}},
      {"warm create, known site",
       [] { return Json{{"op", "create"}, {"site", kSite}}; },
       "ok",
       {"GetRandom", "Create", "ReadPublic", "FlushContext", "Load", "Sign"},
       {"GetRandom", "FlushContext", "ContextLoad", "Create", "Load", "FlushContext", "Sign"}},
      {"warm create again: the computer key is hot",
       [] { return Json{{"op", "create"}, {"site", kSite}}; },
       "ok",
       {"GetRandom", "Create", "Sign"},
       {"GetRandom", "FlushContext", "ContextLoad", "Create", "Load", "FlushContext", "Sign"}},
      {"sign with the first key again", [&] { return sign(session, session.at("jwk"), "jti-economy-0004"); }, "ok",
       {"ReadPublic", "FlushContext", "Load", "Sign"},
       {"FlushContext", "ContextLoad", "Load", "FlushContext", "Sign"}},
      // The one request that holds three objects: the parent, the site's
      // attestation key and one subject at a time.
      {"first attest: the site's attestation key made",
       [&] { return attest(session); },
       "ok",
       {"GetRandom", "Create", "ReadPublic", "FlushContext", "Load", "Load", "Certify", "FlushContext", "Load", "Certify",
        "FlushContext"},
       {"GetRandom", "FlushContext", "ContextLoad", "Create", "Load", "FlushContext", "ContextLoad", "Load", "Certify",
        "FlushContext", "Load", "Certify", "FlushContext", "FlushContext"},
       3},
      {"attest, the session key hot",
       [&] { return attest(session); },
       "ok",
       {"GetRandom", "Load", "ReadPublic", "FlushContext", "Load", "Certify", "FlushContext", "Load", "Certify", "FlushContext"},
       {"GetRandom", "ContextLoad", "Load", "FlushContext", "Load", "Certify", "FlushContext", "Load", "Certify",
        "FlushContext", "FlushContext"},
       3},
      {"warm sign after attest", [&] { return sign(session, session.at("jwk"), "jti-economy-0005"); }, "ok",
       {"Sign"}, {"Sign"}},
  };
  Commands all;
  for (const Step& s : steps) {
    auto [answer, sent] = step(s.request());
    const std::string outcome = answer.value("ok", false) ? "ok" : answer.value("error", "?");
    EXPECT_EQ(outcome, s.expect) << s.name << ": " << answer.dump();
    EXPECT_EQ(sent, bare() ? s.bare : s.managed) << s.name;
    if (session.is_null() && answer.contains("kid")) session = answer;
    EXPECT_LE(mostHeldDuring(all, sent), s.mostHeld) << s.name;
    all.insert(all.end(), sent.begin(), sent.end());
  }
}

// A key that is not the hot one is loaded before its proof is looked at:
// bytes that no longer restore answer unknown_key whatever the proof says,
// and nothing is signed.
TEST_P(TpmEconomyTest, DeadKeyIsUnknownWhateverItsProof) {
  auto [made, created] = step(Json{{"op", "create"}, {"site", kSite}});
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  const std::string record = dir / ("store/keys/" + made.at("kid").get<std::string>() + ".json");
  Json stored = Json::parse(testing::readText(record));
  auto blob = Codec::fromBase64(stored.at("blob").get<std::string>());
  ASSERT_TRUE(blob);
  (*blob)[blob->size() - 5] ^= 0x40;  // inside the private area's integrity-protected part
  stored["blob"] = Codec::toBase64(*blob);
  testing::writeText(record, stored.dump());
  struct Case {
    const char* name;
    Json jwk;
  };
  const std::vector<Case> cases = {{"its own key", made.at("jwk")},
                                   {"another key", made.at("seal").at("ck")},
                                   {"no key at all", Json::object()}};
  for (const Case& c : cases) {
    auto [answer, sent] = step(Json{{"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")},
                                    {"input", dpopInput(c.jwk, kNow, "jti-economy-dead")}});
    EXPECT_EQ(answer.value("error", ""), "unknown_key") << c.name << ": " << answer.dump();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "Load"), 1) << c.name;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "Sign"), 0) << c.name;
  }
}

// A host process starts its TCTI once on the normal path: on a device each
// start costs the TCTI's own probe (a second with the driver's older
// partial-read behaviour), and neither a request that ends with nothing
// held nor a change of key is a reason to start it again.
TEST_P(TpmEconomyTest, AProcessStartsItsTctiOnce) {
  auto [first, created1] = step(Json{{"op", "create"}, {"site", kSite}});
  auto [second, created2] = step(Json{{"op", "create"}, {"site", kSite}});
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  ASSERT_EQ(second.value("ok", false), true) << second.dump();
  // A new process on the same store and TPM.
  helper.reset();
  keys.reset();
  testing::tpmCommandsSince(trace(), offset);
  keys = makeTpmKeyService("pcap:" + tpm->tcti(), dir / "run");
  helper = std::make_unique<Helper>(Helper{std::make_shared<SealStore>(dir / "store", keys), [] { return kNow; }});
  auto sign = [&](const Json& made, const char* jti) {
    return Json{{"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")}, {"input", dpopInput(made.at("jwk"), kNow, jti)}};
  };
  const std::vector<Json> requests = {Json{{"op", "hello"}},        sign(first, "jti-once-0001"),
                                      sign(second, "jti-once-0002"), Json{{"op", "create"}, {"site", kSite}},
                                      sign(first, "jti-once-0003"),  Json{{"op", "hello"}}};
  Commands all;
  for (const Json& request : requests) {
    auto [answer, sent] = step(request);
    EXPECT_EQ(answer.value("ok", false), true) << request.dump() << " " << answer.dump();
    all.insert(all.end(), sent.begin(), sent.end());
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), "connect"), 1) << ::testing::PrintToString(all);
}

// Without a resource manager the TPM keeps what a host killed between two
// requests held, its parent and its hot key, in two of swtpm's three slots:
// the next host must still restore and sign (the killed one's copy of our
// primary is the same key as ours, and safe to flush).
TEST(TpmKilledHost, LeavesTheNextHostRoomOnABareTpm) {
  QSEAL_REQUIRE_SWTPM();
  testing::Swtpm chip;
  TempDir dir;
  mkdir((dir / "run").c_str(), 0700);
  const testing::EnvChanges env = {{"QUORVEL_SEAL_TCTI", chip.tcti()},
                                   {"QUORVEL_SEAL_HOME", dir / "store"},
                                   {"XDG_RUNTIME_DIR", dir / "run"},
                                   {"XDG_CACHE_HOME", dir / "cache"}};
  Json made;
  for (int run = 0; run < 2; ++run) {
    testing::LiveHost host(env);
    if (run == 0) {
      made = host.call(Json{{"id", 1}, {"op", "create"}, {"site", kSite}});
      ASSERT_EQ(made.value("ok", false), true) << made.dump();
    }
    const std::string jti = "jti-killed-" + std::to_string(run) + "-000";
    const Json signed_ = host.call(Json{{"id", 2}, {"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")},
                                        {"input", dpopInput(made.at("jwk"), std::time(nullptr), jti)}});
    ASSERT_EQ(signed_.value("ok", false), true) << "after " << run << " killed hosts: " << signed_.dump();
    ::kill(host.pid(), SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, TpmEconomyTest, ::testing::Values(TpmRoute::bare, TpmRoute::resourceManager),
                         [](const auto& info) { return std::string(testing::routeName(info.param)); });

}  // namespace
}  // namespace qseal
