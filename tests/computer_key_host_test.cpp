// The real host on private swtpms: a computer key file it may not read just
// now, and a store used by two TPMs in turn; the site keeps its key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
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

}  // namespace
}  // namespace qseal
