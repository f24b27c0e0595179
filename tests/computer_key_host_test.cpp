// The real host on private swtpms: a computer key file it may not read just
// now, and a store used by two TPMs in turn; the site keeps its key.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "store.h"
#include "support/host_process.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using nlohmann::json;
using testing::TempDir;

constexpr uid_t kNobody = 65534;
constexpr const char* kSite = "https://passing-fault.example";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

class ComputerKeyHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_SWTPM();
    // Only root can make a file unreadable to the host without the seam:
    // root itself reads every file whatever its bits.
    if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    chip = std::make_unique<testing::Swtpm>();
    // The host runs as nobody: it must reach the TPM's socket and own its store.
    ASSERT_EQ(::chmod(chip->dir().c_str(), 0755), 0);
    for (const char* socket : {"/s", "/s.ctrl"}) ASSERT_EQ(::chmod((chip->dir() + socket).c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const char* sub : {"store", "run"}) {
      ASSERT_EQ(::mkdir((dir / sub).c_str(), 0700), 0);
      ASSERT_EQ(::chown((dir / sub).c_str(), kNobody, kNobody), 0);
    }
  }

  json createAsNobody() {
    const testing::EnvChanges env{{"QUORVEL_SEAL_TCTI", chip->tcti()},
                                  {"QUORVEL_SEAL_HOME", dir / "store"},
                                  {"XDG_RUNTIME_DIR", dir / "run"}};
    const testing::HostRun run = testing::runHost(
        testing::frame(json{{"id", 1}, {"op", "create"}, {"site", kSite}}.dump()),
        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", QSEAL_BINARY}, env, kSetpriv);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> bodies = testing::unframe(run.out);
    return bodies.size() == 1 ? json::parse(bodies[0]) : json();
  }

  TempDir dir;
  std::unique_ptr<testing::Swtpm> chip;
};

TEST_F(ComputerKeyHostTest, AKeyFileTheHostMayNotReadNowStaysTheSitesKey) {
  const json first = createAsNobody();
  ASSERT_EQ(first.value("ok", false), true) << first;
  const std::string path = SealStore(dir / "store", nullptr).computerKeyPath(kSite);
  const std::string bytes = testing::readText(path);

  ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
  const json refused = createAsNobody();
  EXPECT_EQ(refused.value("error", ""), "chip_error") << refused;
  EXPECT_TRUE(testing::readText(path) == bytes) << "the key file changed";
  EXPECT_EQ(testing::modeOf(path), 0u);

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const json later = createAsNobody();
  ASSERT_EQ(later.value("ok", false), true) << later;
  EXPECT_EQ(later["seal"]["ck"], first["seal"]["ck"]);
  EXPECT_TRUE(testing::readText(path) == bytes) << "the key file changed";
}

// One store, two TPMs in turn (a test TPM pointed at the real store, a
// roaming home): each TPM seals with its own first key every time.
TEST(ComputerKeyTwoChipsTest, AStoreUsedByTwoTpmsInTurnKeepsEachTpmsFirstKey) {
  QSEAL_REQUIRE_SWTPM();
  TempDir dir;
  testing::Swtpm chips[2];
  auto create = [&](int chip) {
    const testing::EnvChanges env{{"QUORVEL_SEAL_TCTI", chips[chip].tcti()},
                                  {"QUORVEL_SEAL_HOME", dir / "store"},
                                  {"XDG_RUNTIME_DIR", std::nullopt},
                                  {"XDG_CACHE_HOME", dir / "cache"}};
    const testing::HostRun run =
        testing::runHost(testing::frame(json{{"id", 1}, {"op", "create"}, {"site", kSite}}.dump()), {}, env);
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> bodies = testing::unframe(run.out);
    const json answer = bodies.size() == 1 ? json::parse(bodies[0]) : json();
    EXPECT_EQ(answer.value("ok", false), true) << answer;
    return answer.contains("seal") ? answer["seal"]["ck"] : json();
  };
  const json first[2] = {create(0), create(1)};
  EXPECT_NE(first[0], first[1]);
  for (int turn = 0; turn < 10; ++turn)
    for (int chip : {0, 1}) EXPECT_EQ(create(chip), first[chip]) << "turn " << turn << ", TPM " << chip;
}

// Another program holds computer/'s lock for good (a host stopped in the
// debugger, a backup tool): a create for a new site must still answer well
// within the 10 s a client waits, and a stop signal must end the wait.
class HeldSlotLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSEAL_REQUIRE_SWTPM();
    chip = std::make_unique<testing::Swtpm>();
    std::filesystem::create_directories(dir / "store/computer");
    std::filesystem::create_directories(dir / "run");
    held = ::open((dir / "store/computer").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
  }
  void TearDown() override {
    if (held >= 0) ::close(held);
  }
  testing::EnvChanges env() const {
    return {{"QUORVEL_SEAL_TCTI", chip->tcti()}, {"QUORVEL_SEAL_HOME", dir / "store"}, {"XDG_RUNTIME_DIR", dir / "run"}};
  }

  TempDir dir;
  std::unique_ptr<testing::Swtpm> chip;
  int held = -1;
};

TEST_F(HeldSlotLockTest, ACreateAnswersWellWithinTheClientsWait) {
  testing::LiveHost host(env());
  ASSERT_EQ(host.call(json{{"id", 1}, {"op", "hello"}}).value("ok", false), true);
  const auto start = std::chrono::steady_clock::now();
  const json made = host.call(json{{"id", 2}, {"op", "create"}, {"site", kSite}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(made.value("ok", false), true) << made;
  EXPECT_LT(took, std::chrono::seconds(6));
  // Made without the lock, the key is the site's as any other.
  const json again = host.call(json{{"id", 3}, {"op", "create"}, {"site", kSite}});
  ASSERT_EQ(again.value("ok", false), true) << again;
  EXPECT_EQ(again["seal"]["ck"], made["seal"]["ck"]);
}

TEST_F(HeldSlotLockTest, AStopSignalEndsTheWaitAndTheHostAnswersAndEnds) {
  testing::LiveHost host(env());
  ASSERT_EQ(host.call(json{{"id", 1}, {"op", "hello"}}).value("ok", false), true);
  const auto start = std::chrono::steady_clock::now();
  host.sendRaw(testing::frame(json{{"id", 2}, {"op", "create"}, {"site", kSite}}.dump()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait
  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  const std::optional<std::string> answer = host.readFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer).value("ok", false), true) << *answer;
  const std::optional<int> status = host.waitForExit(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "still running after a stop signal";
  EXPECT_EQ(*status, 0);
  // Well before the wait's own bound would have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace qseal
