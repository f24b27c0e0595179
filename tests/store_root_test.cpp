#include <gtest/gtest.h>

#include <filesystem>

#include "store.h"
#include "support/host_process.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

TEST(StoreRoot, IsChosenFromTheEnvironment) {
  struct Case {
    const char* sealHome;
    const char* xdg;
    const char* home;
    const char* startDir;
    std::string want;
  };
  // A non-empty sealHome wins, joined to startDir when relative. Next comes an absolute xdg, then
  // home plus .local/share; a relative xdg is passed over. Empty counts as unset, and without a
  // home the result is the empty string. Neither "/home/u/" nor a start directory of "/" may give
  // a doubled slash.
  const Case cases[] = {
      {"/srv/seal", "/x", "/home/u", "/cwd", "/srv/seal"},
      {"rel/dir", nullptr, "/home/u", "/cwd", "/cwd/rel/dir"},
      {"rel", nullptr, "/home/u", "/", "/rel"},
      {"", nullptr, "/home/u", "/cwd", "/home/u/.local/share/Quorvel/Seal"},
      {nullptr, nullptr, "/home/u", "/cwd", "/home/u/.local/share/Quorvel/Seal"},
      {nullptr, "", "/home/u/", "/cwd", "/home/u/.local/share/Quorvel/Seal"},
      {nullptr, "/data", "/home/u", "/cwd", "/data/Quorvel/Seal"},
      {nullptr, "relative", "/home/u", "/cwd", "/home/u/.local/share/Quorvel/Seal"},
      {nullptr, nullptr, nullptr, "/cwd", ""},
      {nullptr, nullptr, "", "/cwd", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SealStore::chooseRoot(c.sealHome, c.xdg, c.home, c.startDir), c.want)
        << (c.sealHome ? c.sealHome : "(unset)") << " " << (c.xdg ? c.xdg : "(unset)");
}

// The host resolves a relative QUORVEL_SEAL_HOME against the directory it was
// started in: a "create" there makes the store under that directory.
// Without its sandbox the host makes nothing at start; with it, the store
// root is made (empty) before the sandbox, so that no right is ever granted
// beneath the folder that holds it, and kept.
TEST(StoreRoot, TheHostStartsWithNothingOnDiskButTheSandboxsEmptyRoot) {
  for (const bool sandboxOn : {false, true}) {
    SCOPED_TRACE(sandboxOn ? "sandbox on" : "sandbox off");
    testing::TempDir dir;
    testing::EnvChanges env{{"QUORVEL_SEAL_HOME", dir / "store"}, {"QUORVEL_SEAL_TCTI", "device:/nonexistent/tpmrm0"}};
    env["QUORVEL_SEAL_SANDBOX"] = sandboxOn ? std::optional<std::string>() : std::optional<std::string>("off");
    testing::HostRun run = testing::runHost(testing::frame(R"({"op":"hello","id":1})"), {}, env);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(testing::pathExists(dir / "store"), sandboxOn);
    if (sandboxOn) {
      EXPECT_TRUE(testing::pathExists(dir / "store") && std::filesystem::is_empty(std::string(dir / "store")));
    }
  }
}

}  // namespace
}  // namespace qseal
