// The host's answer bound and its TCTI starts on the device route, where
// the kernel's poll waits, uninterruptibly, as long as the TPM does: on the
// device fixture's stalled TPM (support/device_tpm.h), whose waits no
// handled signal ends, as on hardware.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "support/device_tpm.h"
#include "support/host_process.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using nlohmann::json;
using testing::DeviceNode;
using testing::DeviceTpm;
using testing::EnvChanges;
using testing::LiveHost;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kSite = "https://app.example.com";
// QUORVEL_SEAL_TPM_WAIT_MS for these hosts, and what a loaded machine may
// add to it before the answer is out.
constexpr milliseconds kBound{1000};
constexpr milliseconds kSlack{1500};
// How long the stalled TPM stays silent: well past bound and slack, so that
// an answer that waited for the TPM shows.
constexpr milliseconds kStall{4000};

std::string outcome(const json& answer) { return answer.value("ok", false) ? "ok" : answer.value("error", "?"); }

std::string dpopInput(const json& jwk) {
  const json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  const json claims = {{"jti", "device-bound-" + std::to_string(std::rand())}, {"htm", "POST"},
                       {"htu", std::string(kSite) + "/token"}, {"iat", static_cast<std::int64_t>(std::time(nullptr))}};
  return Codec::toB64url(header.dump()) + "." + Codec::toB64url(claims.dump());
}

class DeviceBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_DEVICE_FIXTURE();
    for (const char* sub : {"/home", "/run", "/store"}) mkdir((dir.path() + sub).c_str(), 0700);
  }

  EnvChanges env(DeviceNode node) const {
    EnvChanges e = DeviceTpm::hostEnv();
    if (node == DeviceNode::tpm0) e["QUORVEL_SEAL_TCTI"] = DeviceTpm::tcti(node);
    e["HOME"] = dir / "home";
    e["XDG_CACHE_HOME"] = dir / "home/.cache";
    e["XDG_RUNTIME_DIR"] = dir / "run";
    e["QUORVEL_SEAL_HOME"] = dir / "store";
    e["QUORVEL_SEAL_TPM_WAIT_MS"] = std::to_string(kBound.count());
    return e;
  }

  std::unique_ptr<LiveHost> start(const DeviceTpm& tpm, DeviceNode node) const {
    testing::StartOptions o;
    o.launcher = tpm.enter();
    // Started for an extension that the machine's policy lets enroll with the site.
    EnvChanges e = env(node);
    testing::allowEnrollment(dir / "config", kSite, e, o);
    return std::make_unique<LiveHost>(e, QSEAL_BINARY, o);
  }

  TempDir dir;
};

// Each request that reaches the TPM, on each node, its TPM stalled: the
// answer comes within the bound ("chip_error", or for "hello" no chip), not
// when the TPM comes back.
TEST_F(DeviceBoundsTest, EveryAnswerWithinTheBoundOnAStalledTpm) {
  QSEAL_REQUIRE_ENDORSED_SWTPM();
  DeviceTpm tpm({.endorsed = true});
  // A key and an attestation key made beforehand, on the TPM both nodes share.
  json made;
  {
    auto host = start(tpm, DeviceNode::tpmrm0);
    made = host->call({{"op", "create"}, {"site", kSite}});
    ASSERT_EQ(outcome(made), "ok") << made.dump();
    ASSERT_EQ(outcome(host->call({{"op", "enroll"}, {"site", kSite}})), "ok");
    ASSERT_EQ(host->finish(), 0);
  }
  struct Case {
    const char* name;
    json request;
    bool helloFirst;  // the TCTI started before the stall, or by the request itself
  };
  const std::vector<Case> cases = {
      {"hello", {{"id", 11}, {"op", "hello"}}, false},
      {"create", {{"id", 12}, {"op", "create"}, {"site", kSite}}, true},
      {"sign", {{"id", 13}, {"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")}, {"input", dpopInput(made.at("jwk"))}}, true},
      {"attest", {{"id", 14}, {"op", "attest"}, {"site", kSite}, {"kid", made.at("kid")}, {"nonce", "n0nce-of-a-relying-party_0123456789"}}, true},
  };
  for (DeviceNode node : {DeviceNode::tpmrm0, DeviceNode::tpm0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (node == DeviceNode::tpm0 ? " on tpm0" : " on tpmrm0"));
      // A stuck host of the case before holds tpm0 until its command ends.
      ASSERT_TRUE(testing::waitFor(std::chrono::seconds(10), [&] { return !tpm.stats().tpm0Held; }));
      auto host = start(tpm, node);
      if (c.helloFirst) {
        ASSERT_EQ(host->call({{"op", "hello"}}).value("chip", false), true);
      }
      tpm.stall();
      const auto sent = Clock::now();
      // The TPM comes back on its own, late (a host that waits for it
      // answers then), or as soon as the answer is in.
      std::promise<void> answered;
      auto back = std::async(std::launch::async, [&tpm, done = answered.get_future()] {
        done.wait_for(kStall);
        tpm.resume();
      });
      host->sendRaw(testing::frame(c.request.dump()));
      const std::optional<std::string> frame = host->readFrame();
      const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
      answered.set_value();
      back.get();
      ASSERT_TRUE(frame) << "no answer";
      const json answer = json::parse(*frame);
      EXPECT_LT(waited, kBound + kSlack) << "answered after " << waited.count() << " ms: " << outcome(answer);
      EXPECT_EQ(answer.value("id", 0), c.request.at("id").get<int>());
      if (c.request.at("op") == "hello") {
        EXPECT_EQ(answer.value("chip", true), false);
      } else {
        EXPECT_EQ(outcome(answer), "chip_error");
      }
      host->closeInput();
      EXPECT_TRUE(host->waitForExit(std::chrono::seconds(10))) << "the host ends once the TPM lets it";
    }
  }
}

// A host process starts its TCTI once: "hello", a create, signs with that
// key and with another, all on one connection (one open of the node: each
// device TCTI start costs a probe command of its own, and a second on a
// driver without partial reads).
TEST_F(DeviceBoundsTest, OneTctiStartPerHostProcess) {
  DeviceTpm tpm;
  json earlier;
  {
    auto host = start(tpm, DeviceNode::tpmrm0);
    earlier = host->call({{"op", "create"}, {"site", kSite}});
    ASSERT_EQ(outcome(earlier), "ok") << earlier.dump();
    ASSERT_EQ(host->finish(), 0);
  }
  ASSERT_TRUE(tpm.waitIdle());
  const unsigned before = tpm.stats().opensTpmrm0;
  auto host = start(tpm, DeviceNode::tpmrm0);
  EXPECT_EQ(host->call({{"op", "hello"}}).value("chip", false), true);
  const json made = host->call({{"op", "create"}, {"site", kSite}});
  ASSERT_EQ(outcome(made), "ok") << made.dump();
  for (const json& key : std::vector<json>{made, earlier, made}) {
    const json signed_ =
        host->call({{"op", "sign"}, {"site", kSite}, {"kid", key.at("kid")}, {"input", dpopInput(key.at("jwk"))}});
    EXPECT_EQ(outcome(signed_), "ok") << signed_.dump();
  }
  EXPECT_EQ(tpm.stats().opensTpmrm0 - before, 1u) << "TCTI starts in one host process";
  EXPECT_EQ(host->finish(), 0);
}

}  // namespace
}  // namespace qseal
