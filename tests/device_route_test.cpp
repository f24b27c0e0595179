// The real host binary on the route real machines use: no QUORVEL_SEAL_TCTI,
// so /dev/tpmrm0 (or, named, /dev/tpm0), here the device fixture's files in
// a private mount namespace (support/device_tpm.h says what they copy of the
// kernel's nodes and what not). Every host runs inside that namespace; the
// users and groups are numeric, as a CI image may have no tss group.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec.h"
#include "support/attest_check.h"
#include "support/credential.h"
#include "support/device_tpm.h"
#include "support/es256.h"
#include "support/host_process.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using nlohmann::json;
using testing::DeviceNode;
using testing::DeviceTpm;
using testing::EnvChanges;
using testing::LiveHost;
using testing::StartOptions;
using testing::TempDir;

constexpr const char* kSite = "https://app.example.com";
constexpr uid_t kNobody = 65534;

std::string outcome(const json& answer) { return answer.value("ok", false) ? "ok" : answer.value("error", "?"); }

std::string dpopInput(const json& jwk, const std::string& jti) {
  const json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  const json claims = {{"jti", jti}, {"htm", "POST"}, {"htu", std::string(kSite) + "/token"},
                       {"iat", static_cast<std::int64_t>(std::time(nullptr))}};
  return Codec::toB64url(header.dump()) + "." + Codec::toB64url(claims.dump());
}

json signRequest(const json& made, const std::string& jti) {
  return {{"op", "sign"}, {"site", kSite}, {"kid", made.at("kid")}, {"input", dpopInput(made.at("jwk"), jti)}};
}

// Who a host runs as: root, or nobody with or without the tss group.
enum class User { root, tssMember, outsider };

// One user's home, runtime and store folders, and how its hosts start.
class Home {
 public:
  explicit Home(User user = User::root) : user_(user) {
    for (const char* sub : {"/home", "/home/.cache", "/run", "/store"}) mkdir((dir_.path() + sub).c_str(), 0700);
    if (user != User::root) {
      for (const char* sub : {"", "/home", "/home/.cache", "/run", "/store"})
        if (chown((dir_.path() + sub).c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown");
    }
  }

  EnvChanges env(std::optional<DeviceNode> named = std::nullopt) const {
    EnvChanges e = DeviceTpm::hostEnv();
    if (named) e["QUORVEL_SEAL_TCTI"] = DeviceTpm::tcti(*named);
    e["HOME"] = dir_ / "home";
    e["XDG_CACHE_HOME"] = dir_ / "home/.cache";
    e["XDG_RUNTIME_DIR"] = dir_ / "run";
    e["QUORVEL_SEAL_HOME"] = dir_ / "store";
    e["USER"] = user_ == User::root ? "root" : "nobody";
    return e;
  }

  // The fixture's namespace, then the user.
  std::vector<std::string> launcher(const DeviceTpm& tpm) const {
    std::vector<std::string> l = tpm.enter();
    if (user_ == User::root) return l;
    l.insert(l.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534"});
    if (user_ == User::tssMember) l.push_back("--groups=" + std::to_string(testing::tssGid()));
    else l.push_back("--clear-groups");
    l.push_back("--");
    return l;
  }

  std::unique_ptr<LiveHost> start(const DeviceTpm& tpm, std::optional<DeviceNode> named = std::nullopt) const {
    StartOptions o;
    o.launcher = launcher(tpm);
    // Started for an extension that the machine's policy lets enroll with the site.
    EnvChanges e = env(named);
    testing::allowEnrollment(dir_ / "config", kSite, e, o);
    return std::make_unique<LiveHost>(e, QSEAL_BINARY, o);
  }

  // `scripts/install-host --check`'s lines about the TPM device, as this
  // user sees them in the namespace.
  std::string checkLines(const DeviceTpm& tpm, const std::string& device = "/dev/tpmrm0") const {
    StartOptions o;
    o.launcher = launcher(tpm);
    const testing::HostRun run =
        testing::runHost("", {"--check", "--no-self-test", "--browser", "chromium", "--tpm-device", device}, env(),
                         std::string(QSEAL_SOURCE_DIR) + "/scripts/install-host", o);
    std::string lines;
    std::size_t at = 0;
    while (at < run.out.size()) {
      const std::size_t end = run.out.find('\n', at);
      const std::string line = run.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.find(device + " ") != std::string::npos) lines += line + "\n";
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines.empty() ? "(no device line) " + run.out + run.err : lines;
  }

 private:
  TempDir dir_;
  User user_;
};

class DeviceRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { QSEAL_REQUIRE_DEVICE_FIXTURE(); }
};

// hello, create, sign and forget, each step in a host of its own as a
// browser may run them, on the default route; the route taken is the
// fixture's tpmrm0, never tpm0.
TEST_F(DeviceRouteTest, EveryStepOnTheDefaultRoute) {
  DeviceTpm tpm;
  Home home;
  json made;
  {
    auto host = home.start(tpm);
    const json hello = host->call({{"id", 1}, {"op", "hello"}});
    EXPECT_EQ(hello.value("chip", false), true) << hello.dump();
    made = host->call({{"id", 2}, {"op", "create"}, {"site", kSite}});
    ASSERT_EQ(outcome(made), "ok") << made.dump() << host->err();
    EXPECT_EQ(host->finish(), 0);
    EXPECT_EQ(host->err(), "");
  }
  {
    auto host = home.start(tpm);
    const json request = signRequest(made, "device-route-1");
    const json signed_ = host->call(request);
    ASSERT_EQ(outcome(signed_), "ok") << signed_.dump();
    EXPECT_TRUE(testing::es256VerifiesJwk(made.at("jwk"), request.at("input").get<std::string>(), signed_.at("sig")));
    EXPECT_EQ(host->finish(), 0);
  }
  {
    auto host = home.start(tpm);
    EXPECT_EQ(outcome(host->call({{"op", "forget"}, {"site", kSite}, {"kid", made.at("kid")}})), "ok");
    EXPECT_EQ(outcome(host->call(signRequest(made, "device-route-2"))), "unknown_key");
    EXPECT_EQ(host->finish(), 0);
  }
  const DeviceTpm::Stats stats = tpm.stats();
  EXPECT_GE(stats.opensTpmrm0, 3u);
  EXPECT_EQ(stats.opensTpm0, 0u);
}

// A driver older than Linux 4.20 drops what a read leaves: tpm2-tss finds
// that out at each start (its probe waits a second, then it opens the node
// again), and the host works on it through either node.
TEST_F(DeviceRouteTest, OlderDriverThatDropsPartialReads) {
  DeviceTpm tpm({.dropPartialReads = true});
  Home home;
  for (auto node : {std::optional<DeviceNode>(), std::optional<DeviceNode>(DeviceNode::tpm0)}) {
    SCOPED_TRACE(node ? "tpm0" : "tpmrm0");
    auto host = home.start(tpm, node);
    EXPECT_EQ(host->call({{"op", "hello"}}).value("chip", false), true);
    const json made = host->call({{"op", "create"}, {"site", kSite}});
    ASSERT_EQ(outcome(made), "ok") << made.dump();
    EXPECT_EQ(outcome(host->call(signRequest(made, "older-driver-jti-0001"))), "ok");
    EXPECT_EQ(host->finish(), 0);
    EXPECT_EQ(host->err(), "");
    ASSERT_TRUE(testing::waitFor(std::chrono::seconds(5), [&] { return !tpm.stats().tpm0Held; }));
  }
}

// A relying party's whole flow, on the default route: the endorsement key
// read, the credential for the AK activated, both keys certified by the AK.
TEST_F(DeviceRouteTest, EnrollActivateAttest) {
  QSEAL_REQUIRE_ENDORSED_SWTPM();
  DeviceTpm tpm({.endorsed = true});
  testing::Swtpm relyingParty;
  Home home;
  auto host = home.start(tpm);
  const json made = host->call({{"op", "create"}, {"site", kSite}});
  ASSERT_EQ(outcome(made), "ok") << made.dump();
  const json enrolled = host->call({{"op", "enroll"}, {"site", kSite}});
  ASSERT_EQ(outcome(enrolled), "ok") << enrolled.dump();
  const auto bytes = [](const json& text) { return testing::b64urlDecodeIndependently(text.get<std::string>()); };
  const testing::Blob ak = bytes(enrolled.at("ak"));
  const auto akArea = testing::parsePublicArea(ak);
  ASSERT_TRUE(akArea);
  const testing::Challenge challenge =
      testing::makeCredential(relyingParty.tcti(), bytes(enrolled.at("ek").at("public")), testing::nameOf(*akArea));
  const json activated = host->call({{"op", "activate"}, {"site", kSite}, {"credentialBlob", challenge.credentialBlob},
                                     {"encryptedSecret", challenge.encryptedSecret}});
  ASSERT_EQ(outcome(activated), "ok") << activated.dump();
  EXPECT_EQ(bytes(activated.at("credential")), challenge.secret);
  const std::string nonce = "n0nce-of-a-relying-party_0123456789";
  const json attested = host->call({{"op", "attest"}, {"site", kSite}, {"kid", made.at("kid")}, {"nonce", nonce}});
  ASSERT_EQ(outcome(attested), "ok") << attested.dump();
  for (const char* which : {"key", "computer"})
    EXPECT_EQ(testing::certificationFault(attested.at(which), ak, testing::qualifierOf(kSite, nonce)), "") << which;
  EXPECT_EQ(host->finish(), 0);
  EXPECT_EQ(tpm.stats().opensTpm0, 0u);
}

// Hosts of several browser windows at once, each on its own connection to
// the resource manager, none in another's way.
TEST_F(DeviceRouteTest, SeveralHostsAtOnceOnTpmrm0) {
  DeviceTpm tpm;
  constexpr int kHosts = 4;
  std::vector<std::unique_ptr<Home>> homes;
  std::vector<std::unique_ptr<LiveHost>> hosts;
  std::vector<json> made;
  for (int i = 0; i < kHosts; ++i) {
    homes.push_back(std::make_unique<Home>());
    hosts.push_back(homes.back()->start(tpm));
    made.push_back(hosts.back()->call({{"op", "create"}, {"site", kSite}}));
    ASSERT_EQ(outcome(made.back()), "ok") << i << made.back().dump();
  }
  EXPECT_EQ(tpm.stats().sessions, static_cast<unsigned>(kHosts)) << "each host keeps its own connection";
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kHosts; ++i)
      EXPECT_EQ(outcome(hosts[i]->call(signRequest(made[i], "several-hosts-jti-" + std::to_string(round * kHosts + i)))), "ok")
          << i;
  for (auto& host : hosts) EXPECT_EQ(host->finish(), 0);
}

// A kernel without its resource manager shows /dev/tpm0 alone. The host does
// not fall back to it: an open of tpm0 keeps every other program off the
// TPM for as long as the host lives, and a bare TPM shared that way lets
// programs flush each other's objects. It answers "no_chip" and never opens
// tpm0; --check says what is there and what to do.
TEST_F(DeviceRouteTest, NoFallBackToTpm0WithoutTheResourceManager) {
  DeviceTpm tpm({.tpmrm0 = false});
  Home home;
  auto host = home.start(tpm);
  EXPECT_EQ(host->call({{"op", "hello"}}).value("chip", true), false);
  EXPECT_EQ(outcome(host->call({{"op", "create"}, {"site", kSite}})), "no_chip");
  EXPECT_EQ(host->finish(), 0);
  EXPECT_EQ(tpm.stats().opensTpm0, 0u);
  EXPECT_NE(home.checkLines(tpm).find("problem: /dev/tpmrm0 does not exist, but /dev/tpm0 does"), std::string::npos)
      << home.checkLines(tpm);
}

// tpm0 named by QUORVEL_SEAL_TCTI: a host that holds it keeps a second one
// out (EBUSY at the second open). The second still sees that a TPM is there;
// what needs the TPM answers "chip_error", whose hint says that another
// program may hold it; once the first is gone, the TPM serves again.
TEST_F(DeviceRouteTest, TwoHostsOnTpm0) {
  DeviceTpm tpm;
  Home home;
  auto first = home.start(tpm, DeviceNode::tpm0);
  const json made = first->call({{"op", "create"}, {"site", kSite}});
  ASSERT_EQ(outcome(made), "ok") << made.dump();
  ASSERT_TRUE(tpm.stats().tpm0Held);

  auto second = home.start(tpm, DeviceNode::tpm0);
  EXPECT_EQ(second->call({{"op", "hello"}}).value("chip", false), true) << "a TPM is there, though held";
  EXPECT_EQ(outcome(second->call({{"op", "create"}, {"site", kSite}})), "chip_error");
  EXPECT_EQ(outcome(second->call(signRequest(made, "held-tpm0-jti-0001"))), "chip_error");
  EXPECT_EQ(outcome(first->call(signRequest(made, "held-tpm0-jti-0002"))), "ok") << "the holder is not disturbed";
  const std::string check = home.checkLines(tpm, "/dev/tpm0");
  EXPECT_NE(check.find("problem: /dev/tpm0 is held by another program"), std::string::npos) << check;

  EXPECT_EQ(first->finish(), 0);
  ASSERT_TRUE(testing::waitFor(std::chrono::seconds(5), [&] { return !tpm.stats().tpm0Held; }));
  EXPECT_EQ(outcome(second->call(signRequest(made, "held-tpm0-jti-0003"))), "ok") << "the TPM serves once it is let go of";
  EXPECT_EQ(second->finish(), 0);
}

// The driver's answer to a TPM that timed out (ETIME) or a failed transfer
// (EIO) is a read that fails: the key is kept, and the next request serves
// on a link made anew.
TEST_F(DeviceRouteTest, ReadFailuresLoseNoKeyAndTheNextRequestServes) {
  DeviceTpm tpm;
  Home home;
  for (DeviceNode node : {DeviceNode::tpmrm0, DeviceNode::tpm0}) {
    auto host = home.start(tpm, node);
    const json made = host->call({{"op", "create"}, {"site", kSite}});
    ASSERT_EQ(outcome(made), "ok") << made.dump();
    for (int error : {ETIME, EIO}) {
      SCOPED_TRACE(std::string(node == DeviceNode::tpm0 ? "tpm0, " : "tpmrm0, ") + (error == EIO ? "EIO" : "ETIME"));
      tpm.failReads(error);
      // Either the host made the link anew within the request, or it gives
      // up on this one; never is the key judged dead.
      const std::string faulted = outcome(host->call(signRequest(made, "read-fault-jti-" + std::to_string(error) + "-a")));
      EXPECT_TRUE(faulted == "chip_error" || faulted == "ok") << faulted;
      EXPECT_EQ(outcome(host->call(signRequest(made, "read-fault-jti-" + std::to_string(error) + "-b"))), "ok");
    }
    EXPECT_EQ(host->finish(), 0);
    EXPECT_EQ(host->err(), "");
    ASSERT_TRUE(testing::waitFor(std::chrono::seconds(5), [&] { return !tpm.stats().tpm0Held; }));
  }
}

// Debian's udev rules let the tss group open tpmrm0: a user in it gets a
// TPM, one outside it gets "no_chip", and --check says which, from what it
// checked.
TEST_F(DeviceRouteTest, UnprivilegedUserWithAndWithoutTheTssGroup) {
  DeviceTpm tpm;
  struct Case {
    const char* name;
    User user;
    bool chip;
    const char* check;
  };
  const Case cases[] = {
      {"in the tss group", User::tssMember, true,
       "ok: /dev/tpmrm0 is there and opens: a regular file, not a character device"},
      {"outside it", User::outsider, false, "problem: /dev/tpmrm0 cannot be opened by you: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home(c.user);
    auto host = home.start(tpm);
    EXPECT_EQ(host->call({{"op", "hello"}}).value("chip", !c.chip), c.chip);
    const json made = host->call({{"op", "create"}, {"site", kSite}});
    EXPECT_EQ(outcome(made), c.chip ? "ok" : "no_chip") << made.dump();
    if (c.chip) {
      EXPECT_EQ(outcome(host->call(signRequest(made, "nobody-jti-0001"))), "ok");
    }
    EXPECT_EQ(host->finish(), 0);
    EXPECT_EQ(host->err(), "");
    const std::string lines = home.checkLines(tpm);
    EXPECT_NE(lines.find(c.check), std::string::npos) << lines;
  }
}

// --check names what it found the node to be, never what its name suggests:
// the fixture's files are no character devices, so it claims no resource
// manager for them; a character device that is not a TPM's is a problem.
TEST_F(DeviceRouteTest, CheckSaysWhatTheNodeIs) {
  DeviceTpm tpm;
  Home home;
  const std::string rm = home.checkLines(tpm);
  EXPECT_NE(rm.find("ok: /dev/tpmrm0 is there and opens: a regular file, not a character device, so not the kernel's "
                    "TPM driver: nothing here says what answers behind it, nor whether a resource manager is in "
                    "front of the TPM"),
            std::string::npos)
      << rm;
  EXPECT_EQ(rm.find("the kernel's resource manager is in front"), std::string::npos) << rm;
  const std::string raw = home.checkLines(tpm, "/dev/tpm0");
  EXPECT_NE(raw.find("ok: /dev/tpm0 is there and opens: a regular file, not a character device"), std::string::npos)
      << raw;
  EXPECT_NE(home.checkLines(tpm, "/dev/null").find("a character device (1:3) of sysfs class mem, not a TPM's"),
            std::string::npos)
      << home.checkLines(tpm, "/dev/null");
}

}  // namespace
}  // namespace qseal
