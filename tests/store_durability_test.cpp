// Every change the store has answered for survives a power cut right after
// the answer: a forgotten key stays forgotten, a recorded one stays, and a
// site's computer key stays the one it sealed with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "keys/soft_key_service.h"
#include "store.h"
#include "support/power_cut_files.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::pathExists;
using testing::PowerCutFiles;
using testing::readText;
using testing::TempDir;
using testing::writeText;

constexpr char kSite[] = "https://a.example";

std::string wrappedText(const SigningKey& key) { return std::string(textOf(key.wrapped())); }

// Another host stores the site's first key, unsynced, just before this one.
class FirstKeyElsewhere final : public PowerCutFiles {
 public:
  std::string theirs;
  bool writeNew(const std::string& path, std::string_view bytes, mode_t mode) override {
    if (!theirs.empty()) {
      writeText(path, theirs);
      madeElsewhere(path);
      theirs.clear();
    }
    return PowerCutFiles::writeNew(path, bytes, mode);
  }
};

class StoreDurabilityTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = tmp / "home/data/seal";  // none of it exists yet
  std::shared_ptr<SoftKeyService> keys = std::make_shared<SoftKeyService>();
  FirstKeyElsewhere files;
  SealStore store{root, keys, files};
  SealStore plain{root, keys};  // what is on disk before the case begins

  std::string keptIn(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.path().filename().string().find(".kept-") != std::string::npos) return readText(entry.path());
    return {};
  }
};

TEST_F(StoreDurabilityTest, EveryAnsweredChangeSurvivesAPowerCutAfterTheAnswer) {
  struct Case {
    const char* what;
    // Sets the stage on disk (durably), answers through the store, and gives
    // the check of what the answer promised.
    std::function<std::function<void()>()> answer;
  };
  const std::string path = store.computerKeyPath(kSite);
  const std::vector<Case> cases{
      {"forget", [&] {
         const std::string kid = plain.create({kSite}).record.kid;
         store.forget(kid, kSite);
         return [&, kid] { EXPECT_FALSE(pathExists(store.recordPath(kid))); };
       }},
      {"the first create on a new store", [&] {
         const LoadedKey made = store.create({kSite});
         const std::string kid = made.record.kid;
         return [&, kid] { EXPECT_EQ(plain.load(kid, kSite).record.kid, kid); };
       }},
      {"a site's first computer key", [&] {
         plain.create({kSite});
         const std::string sealed = wrappedText(*store.computerKey(kSite));
         return [&, sealed] { EXPECT_EQ(readText(path), sealed); };
       }},
      {"a dead computer key replaced", [&] {
         plain.computerKey(kSite);
         writeText(path, "dead");
         const std::string sealed = wrappedText(*store.computerKey(kSite));
         return [&, sealed] {
           EXPECT_EQ(readText(path), sealed);
           EXPECT_EQ(keptIn(root + "/computer"), "dead");
         };
       }},
      {"a kept key put back", [&] {
         const std::string first = wrappedText(*plain.computerKey(kSite));
         SealStore(root, std::make_shared<SoftKeyService>()).computerKey(kSite);  // another TPM's turn
         const std::string sealed = wrappedText(*store.computerKey(kSite));
         EXPECT_EQ(sealed, first);
         return [&, sealed] { EXPECT_EQ(readText(path), sealed); };
       }},
      {"the first key race lost", [&] {
         plain.create({kSite});
         files.theirs = wrappedText(*keys->makeKey(deviceOnlyAccess()));
         const std::string expected = files.theirs;
         const std::string sealed = wrappedText(*store.computerKey(kSite));
         EXPECT_EQ(sealed, expected);
         return [&, sealed] { EXPECT_EQ(readText(path), sealed); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(tmp / "home");
    files.cutPower();  // forgets the last case's changes; none is on disk now
    const std::function<void()> check = c.answer();
    files.cutPower();
    check();
  }
}

// What the model itself must show, or the test above proves nothing: a change
// left unsynced is undone by the cut, and a synced one is not.
TEST_F(StoreDurabilityTest, ThePowerCutUndoesWhatWasNotSyncedOnly) {
  const std::string dir = tmp / "d";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> unsyncedLeaves;  // names in dir after the cut
    std::vector<std::string> syncedLeaves;
  };
  const std::vector<Case> cases{
      {"a removal", [&] { files.remove(dir + "/a"); }, {"a"}, {}},
      {"a rename", [&] { files.rename(dir + "/a", dir + "/b"); }, {"a"}, {"b"}},
      {"a new directory", [&] { files.makeDir(dir + "/n", 0700); }, {"a"}, {"a", "n"}},
      {"another host's file", [&] { writeText(dir + "/o", "o"); files.madeElsewhere(dir + "/o"); }, {"a"}, {"a", "o"}},
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Case& c : cases) {
    for (bool sync : {false, true}) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      writeText(dir + "/a", "a");
      c.change();
      if (sync) files.syncDir(dir);
      EXPECT_EQ(files.cutPower(), sync ? 0 : 1) << c.what;
      EXPECT_EQ(names(), sync ? c.syncedLeaves : c.unsyncedLeaves) << c.what << (sync ? " synced" : "");
    }
  }
  EXPECT_EQ(readText(dir + "/a"), "a");
}

}  // namespace
}  // namespace qseal
