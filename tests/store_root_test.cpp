/*
 * Checks that chooseRoot picks the store's directory from three environment values and the start
 * directory, and that a host process which gets nothing but a hello leaves no directory behind.
 */
#include <gtest/gtest.h>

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
TEST(StoreRoot, TheHostStartsWithNothingOnDisk) {
  testing::TempDir dir;
  testing::HostRun run = testing::runHost(testing::frame(R"({"op":"hello","id":1})"), {},
                                          {{"QUORVEL_SEAL_HOME", dir / "store"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(testing::pathExists(dir / "store"));
}

}  // namespace
}  // namespace qseal
