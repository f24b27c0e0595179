// The host's answer bound where the TCTI's own wait cannot keep it: a TPM
// that stops halfway through an answer, and a socket whose listener takes no
// connection (connect() waits as long as its backlog stays full). The real
// binary, its bound lowered: the request is answered ("chip_error"; "hello"
// no chip) within the bound and its grace, and the host then ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <tss2/tss2_tpm2_types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "codec.h"
#include "support/host_process.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"
#include "support/tpm_fault_proxy.h"
#include "watchdog.h"

namespace qseal {
namespace {

using nlohmann::json;
using namespace std::chrono;
using testing::EnvChanges;
using testing::FaultPlan;
using testing::TempDir;
using testing::TpmFaultProxy;
using testing::WireFault;

constexpr const char* kSite = "https://app.example.com";
constexpr milliseconds kBound{1000};
// What a loaded machine adds to the bound and its grace: a start, a
// connection, an answer. Well under the stalls below.
constexpr milliseconds kSlack{2500};

std::string dpopInput(const json& jwk) {
  const json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  const json claims = {{"jti", "bound-test-1"}, {"htm", "POST"}, {"htu", std::string(kSite) + "/token"},
                       {"iat", static_cast<std::int64_t>(time(nullptr))}};
  return Codec::toB64url(header.dump()) + "." + Codec::toB64url(claims.dump());
}

// What one request got from a host whose TPM does not answer, and when.
struct Outcome {
  json answer;
  milliseconds waited{};
  bool ended = false;  // the host closed its output and exited
  int status = -1;
};

Outcome callStuck(const EnvChanges& env, const json& request) {
  testing::LiveHost host(env);
  Outcome out;
  const auto t0 = steady_clock::now();
  try {
    host.sendRaw(testing::frame(request.dump()));
    const std::optional<std::string> body = host.readFrame();
    out.waited = duration_cast<milliseconds>(steady_clock::now() - t0);
    if (body) out.answer = json::parse(*body);
    out.ended = !host.readFrame().has_value();
    const std::optional<int> status = host.waitForExit(seconds(5));
    out.status = status.value_or(-1);
  } catch (const testing::HostHung&) {
    out.waited = duration_cast<milliseconds>(steady_clock::now() - t0);
  }
  return out;
}

void expectBoundedAnswer(const Outcome& got, const json& request, const char* name) {
  EXPECT_LT(got.waited, kBound + kWatchdogGrace + kSlack) << name << ": answered after " << got.waited.count() << " ms";
  EXPECT_EQ(got.answer.value("id", json()), request.at("id")) << name << " " << got.answer.dump();
  if (request.at("op") == "hello") {
    EXPECT_EQ(got.answer.value("ok", false), true) << name << " " << got.answer.dump();
    EXPECT_EQ(got.answer.value("chip", true), false) << name << " " << got.answer.dump();
  } else {
    EXPECT_EQ(got.answer.value("error", ""), "chip_error") << name << " " << got.answer.dump();
  }
  EXPECT_TRUE(got.ended) << name << ": the host goes on after a wait it could not end";
  EXPECT_EQ(got.status, 1) << name;
}

class AnswerBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_SWTPM();
    proxy = std::make_unique<TpmFaultProxy>(tpm.dir() + "/s");
  }
  EnvChanges env(const std::string& tcti) const {
    return {{"QUORVEL_SEAL_TCTI", tcti},
            {"QUORVEL_SEAL_HOME", dir / "store"},
            {"XDG_RUNTIME_DIR", dir / "run"},
            {"XDG_CACHE_HOME", dir / "cache"},
            {"QUORVEL_SEAL_TPM_WAIT_MS", std::to_string(kBound.count())}};
  }
  TempDir dir;
  testing::Swtpm tpm;
  std::unique_ptr<TpmFaultProxy> proxy;
};

// The TPM's answer stops after its header: the TCTI reads on and waits for
// the rest, with nothing that ends the wait but the watchdog.
TEST_F(AnswerBoundTest, ATpmThatStopsHalfwayThroughAnAnswerCostsOneBoundedWait) {
  json made;
  {
    testing::LiveHost host(env(proxy->tcti()));
    made = host.call({{"id", 1}, {"op", "create"}, {"site", kSite}});
    ASSERT_EQ(made.value("ok", false), true) << made.dump();
    ASSERT_EQ(host.finish(), 0);
  }
  struct Case {
    const char* name;
    std::uint32_t command;
    json request;
  };
  const std::vector<Case> cases = {
      {"hello", TPM2_CC_GetRandom, {{"id", 11}, {"op", "hello"}}},
      {"create", TPM2_CC_Create, {{"id", 12}, {"op", "create"}, {"site", kSite}}},
      {"sign",
       TPM2_CC_Sign,
       {{"id", "thirteen"}, {"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")},
        {"input", dpopInput(made.at("jwk"))}}},
      {"attest",
       TPM2_CC_Certify,
       {{"id", 14}, {"op", "attest"}, {"site", kSite}, {"kid", made.at("kid")}, {"nonce", "bound-test-nonce-0001"}}},
  };
  for (const Case& c : cases) {
    FaultPlan plan;
    plan.command = c.command;
    plan.fault = WireFault::stallMidAnswer;
    plan.stall = seconds(8);
    proxy->arm(plan);
    const Outcome got = callStuck(env(proxy->tcti()), c.request);
    EXPECT_EQ(proxy->faulted(), 1) << c.name << ": the stall was not reached";
    expectBoundedAnswer(got, c.request, c.name);
    // The next host is served once the proxy lets go of the stalled one.
    proxy->arm({});
    testing::LiveHost after(env(proxy->tcti()));
    const json hello = after.call({{"id", 2}, {"op", "hello"}});
    EXPECT_EQ(hello.value("chip", false), true) << c.name << " " << hello.dump();
    EXPECT_EQ(after.finish(), 0) << c.name;
  }
}

// A TPM stopped outright (its swtpm stopped by its pid), a host in the
// middle of its requests: each is answered within the bound and its grace,
// by the TCTI's own wait on its socket or, where a new connection queues
// behind the stopped listener, by the watchdog. Once the TPM answers again,
// so do hosts.
TEST_F(AnswerBoundTest, AStoppedTpmCostsEachRequestOneBoundedWait) {
  json made;
  {
    testing::LiveHost host(env(tpm.tcti()));
    made = host.call({{"id", 1}, {"op", "create"}, {"site", kSite}});
    ASSERT_EQ(made.value("ok", false), true) << made.dump();
    ASSERT_EQ(host.finish(), 0);
  }
  struct Case {
    json request;
    std::vector<std::string> outcomes;  // "no chip": an ok answer without one
  };
  const std::vector<Case> cases = {
      {{{"id", 31}, {"op", "hello"}}, {"no chip"}},
      // A create's and an attest's first command is the availability query;
      // a key that cannot be loaded is asked about by one too.
      {{{"id", 32}, {"op", "create"}, {"site", kSite}}, {"no_chip", "chip_error"}},
      {{{"id", 33}, {"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")}, {"input", dpopInput(made.at("jwk"))}},
       {"chip_error", "unknown_key"}},
      {{{"id", 34}, {"op", "attest"}, {"site", kSite}, {"kid", made.at("kid")}, {"nonce", "bound-test-nonce-0002"}},
       {"no_chip", "chip_error"}},
  };
  for (const Case& c : cases) {
    const std::string name = c.request.at("op");
    testing::LiveHost host(env(tpm.tcti()));
    ASSERT_EQ(host.call({{"id", 2}, {"op", "hello"}}).value("chip", false), true) << name;
    ASSERT_EQ(::kill(tpm.pid(), SIGSTOP), 0);
    const auto t0 = steady_clock::now();
    json answer;
    try {
      answer = host.call(c.request);
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
    const auto waited = steady_clock::now() - t0;
    ::kill(tpm.pid(), SIGCONT);
    const std::string outcome = answer.value("ok", false) && !answer.value("chip", true) ? "no chip"
                                                                                          : answer.value("error", "?");
    EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), outcome), c.outcomes.end()) << name << answer.dump();
    EXPECT_EQ(answer.value("id", json()), c.request.at("id")) << name;
    EXPECT_LT(waited, kBound + kWatchdogGrace + kSlack) << name;
  }
  testing::LiveHost after(env(tpm.tcti()));
  EXPECT_EQ(after.call({{"id", 3}, {"op", "hello"}}).value("chip", false), true);
  EXPECT_EQ(after.finish(), 0);
}

// A listener that never accepts, its backlog full: the swtpm TCTI's
// connect() waits for a place in it, which the TCTI gives no bound.
TEST_F(AnswerBoundTest, AConnectThatWaitsForAFullBacklogCostsOneBoundedWait) {
  const std::string path = dir / "full.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());
  const std::vector<json> requests = {{{"id", 21}, {"op", "hello"}}, {{"id", 22}, {"op", "create"}, {"site", kSite}}};
  for (const json& request : requests) {
    const Outcome got = callStuck(env("swtpm:path=" + path), request);
    expectBoundedAnswer(got, request, request.at("op").get<std::string>().c_str());
  }
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace qseal
