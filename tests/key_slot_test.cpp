#include "key_slot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bytes.h"
#include "keys/soft_key_service.h"
#include "support/es256.h"
#include "support/faulty_files.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::errnoOf;
using testing::FaultyFiles;
using testing::pathExists;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using KeyOp = SoftKeyService::Op;
using Op = FaultyFiles::Op;

constexpr std::size_t kLimit = 8 * 1024;

// The bytes a slot file holds for this key, so that keys and file contents can be compared as
// strings.
std::string wrappedText(const SigningKey& key) { return std::string(textOf(key.wrapped())); }

// A slot of soft keys in a real directory.
class KeySlotTest : public ::testing::Test {
 protected:
  // The next two members are derived from this one, so the order of declaration matters.
  TempDir tmp;
  std::string dir = tmp.path();
  std::string path = dir + "/slot.key";
  std::shared_ptr<SoftKeyService> keys = std::make_shared<SoftKeyService>();
  FaultyFiles files;
  SlotResult result = SlotResult::found;

  // Opens the slot with the given file layer and key service. The restore callback has two ways to
  // fail: a null key means the bytes are dead and the search goes on, while an exception means the
  // service failed and ends the attempt. The outcome is left in result.
  std::unique_ptr<SigningKey> open(Files& through, KeyService& service) {
    return keyInSlot<SigningKey>(
        through, path, kLimit, [&](std::string_view bytes) { return service.restore(bytesOf(bytes)); },
        [&] { return service.makeKey(deviceOnlyAccess()); },
        [](const SigningKey& key) { return wrappedText(key); }, &result);
  }
  std::unique_ptr<SigningKey> open() { return open(files, *keys); }

  // Gives just the bytes of a key that the shared service can restore later. It counts as a
  // makeKey call, so a test must plant its keys before it reads that counter as a baseline.
  std::string newKey() { return wrappedText(*keys->makeKey(deviceOnlyAccess())); }

  // A kept copy as an earlier host would have left it, `age` steps old.
  std::string plantKept(int age, const std::string& bytes) {
    // A larger age gives an earlier time: age 3 gives 1699999997000, which is padded from 13 to 16
    // digits as 0001699999997000. With a fixed width, sorting by name is sorting by time. Two
    // files planted with the same age would share one name, and the second would replace the
    // first.
    const std::string time = std::to_string(1'700'000'000'000LL - age * 1000LL);
    const std::string name = path + std::string(kKeptInfix) + std::string(16 - time.size(), '0') + time + "-AAAAAAAA";
    writeText(name, bytes);
    return name;
  }
  // Full paths of this slot's kept files. Directory iteration has no defined order, so they are
  // sorted, which puts the oldest first.
  std::vector<std::string> kept() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (isKeptName(entry.path().filename().string(), "slot.key")) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Contents of the kept files, sorted by content and not by age. Duplicates stay in the list, so
  // comparing it with an expected vector also checks how many files there are.
  std::vector<std::string> keptBytes() const {
    std::vector<std::string> out;
    for (const std::string& name : kept()) out.push_back(readText(name));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(KeySlotTest, KeptNamesAreNeitherKeysNorTemporaries) {
  writeText(path, "dead");
  const std::unique_ptr<SigningKey> key = open();
  ASSERT_EQ(kept().size(), 1u);
  const std::string name = std::filesystem::path(kept()[0]).filename();
  EXPECT_FALSE(name.ends_with(".key")) << name;
  EXPECT_FALSE(isTemporaryName(name)) << name;
  EXPECT_TRUE(name.starts_with("slot.key.kept-")) << name;
  struct Case {
    const char* name;
    bool kept;
  };
  // The name must be the slot's own file name, then the infix, then at least one more character. A
  // longer slot name or a temporary prefix in front does not match.
  for (const Case& c : std::vector<Case>{{"slot.key.kept-0001-x", true},
                                         {"slot.key.kept-", false},
                                         {"slot.key", false},
                                         {"other.key.kept-0001-x", false},
                                         {"slot.keyx.kept-0001", false},
                                         {".quorvel-tmp-slot.key.kept-1", false}})
    EXPECT_EQ(isKeptName(c.name, "slot.key"), c.kept) << c.name;
}

// Whenever the path is missing or dead, the kept keys come before any new one:
// newest first, and the one that restores goes back to the path.
TEST_F(KeySlotTest, KeptKeysAreTriedNewestFirstBeforeAnyKeyIsMade) {
  struct Case {
    const char* what;
    std::function<void()> atPath;
  };
  const std::vector<Case> cases{
      {"missing", [] {}},
      {"dead bytes", [&] { writeText(path, "dead"); }},
      {"a link", [&] { std::filesystem::create_symlink(dir + "/nowhere", path); }},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty directory; dir and path are plain strings and stay valid.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string older = newKey(), newer = newKey();
    plantKept(3, older);
    const std::string newerName = plantKept(2, newer);
    // The file of age 1 is tried first and does not restore, then age 2 does, so the search ends
    // before it reaches age 3.
    plantKept(1, "newest but dead");
    c.atPath();
    // Read after the two newKey() calls above, so that a later difference can come from the slot
    // alone.
    const int made = keys->calls(KeyOp::makeKey);

    const std::unique_ptr<SigningKey> key = open();
    EXPECT_EQ(wrappedText(*key), newer) << c.what;
    EXPECT_EQ(readText(path), newer) << c.what;
    EXPECT_EQ(result, SlotResult::putBack) << c.what;
    EXPECT_EQ(keys->calls(KeyOp::makeKey), made) << c.what;
    // Putting a key back moves its file to the path and leaves no second copy among the kept ones.
    EXPECT_FALSE(pathExists(newerName)) << c.what;
    // Looked up one by one and not compared as a whole, because dead bytes from the path may have
    // joined the kept files.
    std::vector<std::string> left = keptBytes();
    EXPECT_TRUE(std::find(left.begin(), left.end(), older) != left.end()) << c.what;
    EXPECT_TRUE(std::find(left.begin(), left.end(), "newest but dead") != left.end()) << c.what;
    EXPECT_TRUE(std::find(left.begin(), left.end(), newer) == left.end()) << c.what;
  }
}

TEST_F(KeySlotTest, AKeyAtThePathIsUsedAndNothingElseIsTouched) {
  const std::string own = newKey();
  writeText(path, own);
  const std::string keptOne = plantKept(1, newKey());
  // Just two file calls leave no room for a lock, a listing or a rename when the path already
  // holds a good key.
  const int calls = files.totalCalls();
  EXPECT_EQ(wrappedText(*open()), own);
  EXPECT_EQ(result, SlotResult::found);
  EXPECT_EQ(files.totalCalls() - calls, 2);  // its identity and its bytes
  EXPECT_EQ(kept(), std::vector<std::string>{keptOne});
}

// Only a change to the path takes the directory's lock; on a file system
// without locks the slot works the same.
TEST_F(KeySlotTest, OnlyChangesToThePathTakeTheLock) {
  struct Case {
    const char* what;
    std::function<void()> atPath;
    bool locks;
    // Counts attempts, not locks held: without lock support the slot still asks once and then
    // carries on.
    int lockCalls;
    SlotResult result;
  };
  const std::vector<Case> cases{
      {"a key there", [&] { writeText(path, newKey()); }, true, 0, SlotResult::found},
      {"missing", [] {}, true, 1, SlotResult::made},
      {"dead", [&] { writeText(path, "dead"); }, true, 1, SlotResult::made},
      {"dead, no locks", [&] { writeText(path, "dead"); }, false, 1, SlotResult::made},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    c.atPath();
    // A new layer for each case starts the lock count at zero.
    FaultyFiles through;
    if (!c.locks) through.withoutLocks();
    const std::unique_ptr<SigningKey> key = open(through, *keys);
    EXPECT_EQ(through.calls(Op::lockDir), c.lockCalls) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(readText(path), wrappedText(*key)) << c.what;
  }
}

TEST_F(KeySlotTest, IdenticalBytesAreKeptOnce) {
  plantKept(5, "twice");
  plantKept(4, "twice");
  plantKept(3, "dead");
  writeText(path, "dead");
  const std::unique_ptr<SigningKey> key = open();
  EXPECT_EQ(result, SlotResult::made);
  // Four files with two distinct contents end as two: the planted pair becomes one, and the dead
  // file from the path matches the one already kept.
  EXPECT_EQ(keptBytes(), (std::vector<std::string>{"dead", "twice"}));
}

TEST_F(KeySlotTest, PastEightKeptTheOnesKeptLongestGo) {
  std::vector<std::string> names;
  // Age 10 is planted first, so names[10 - age] finds a file by its age: names[0] is age 10 and
  // names[9] is age 1. The contents all differ, so the merging of identical files cannot account
  // for a missing one.
  for (int age = 10; age >= 1; --age) names.push_back(plantKept(age, "dead " + std::to_string(age)));
  writeText(path, "dead now");
  const std::unique_ptr<SigningKey> key = open();
  std::vector<std::string> left = keptBytes();
  // Ten planted files and the one moved from the path make eleven; a limit of eight drops three,
  // which are ages 10, 9 and 8.
  EXPECT_EQ(left.size(), kKeptPerSlot);
  // The one just kept is newest; the three oldest planted ones went.
  EXPECT_TRUE(std::find(left.begin(), left.end(), "dead now") != left.end());
  for (int age : {10, 9, 8}) EXPECT_FALSE(pathExists(names[10 - age])) << age;
  for (int age : {7, 1}) EXPECT_TRUE(pathExists(names[10 - age])) << age;
}

// Past the cap, what can hold no key goes before another TPM's key, however
// new it is: with ten TPMs taking turns, the first ones' keys still restore
// on their own TPMs.
TEST_F(KeySlotTest, PastEightWhatHoldsNoKeyGoesBeforeAnotherTpmsKey) {
  std::vector<std::string> elsewhere;
  for (int age = 20; age > 13; --age) {
    SoftKeyService other;
    elsewhere.push_back(plantKept(age, wrappedText(*other.makeKey(deviceOnlyAccess()))));
  }
  const std::string empty = plantKept(3, "");
  const std::string huge = plantKept(2, std::string(kLimit + 1, 'k'));
  const std::string link = plantKept(1, "");
  std::filesystem::remove(link);
  std::filesystem::create_symlink(dir + "/nowhere", link);
  SoftKeyService last;
  writeText(path, wrappedText(*last.makeKey(deviceOnlyAccess())));

  const std::unique_ptr<SigningKey> key = open();
  EXPECT_EQ(result, SlotResult::made);
  EXPECT_EQ(kept().size(), kKeptPerSlot);
  for (const std::string& name : elsewhere) EXPECT_TRUE(pathExists(name)) << name;
  for (const std::string& name : {empty, huge, link}) EXPECT_FALSE(pathExists(name)) << name;
}

// A key store that fails now must cost nothing: not the path, not a kept
// key, and no new key is made.
TEST_F(KeySlotTest, APassingFaultChangesNothing) {
  const std::string keptKey = newKey();
  struct Case {
    const char* what;
    std::function<void()> atPath;
    // Counted from the failCall below, not from the start of the test. With a dead file at the
    // path, the first restore judges that file and the second is the kept key, hence 2 in the last
    // case.
    int restoreCall;  // which restore fails
  };
  const std::vector<Case> cases{
      {"restoring the path's key", [&] { writeText(path, newKey()); }, 1},
      {"restoring a kept key, path missing", [] {}, 1},
      {"restoring a kept key, path dead", [&] { writeText(path, "dead"); }, 2},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    plantKept(1, keptKey);
    c.atPath();
    const bool hadPath = pathExists(path);
    const std::string before = hadPath ? readText(path) : "";
    const int made = keys->calls(KeyOp::makeKey);
    keys->failCall(KeyOp::restore, c.restoreCall);
    EXPECT_THROW(open(), KeyServiceError) << c.what;
    EXPECT_EQ(keys->calls(KeyOp::makeKey), made) << c.what;
    // A dead file may already have been moved aside when the fault strikes, so the path's content
    // is checked just for a live key.
    if (hadPath && before != "dead") {
      EXPECT_EQ(readText(path), before) << c.what;
    }
    std::vector<std::string> left = keptBytes();
    EXPECT_TRUE(std::find(left.begin(), left.end(), keptKey) != left.end()) << c.what;
  }
}

// Another host puts a good key at the path between this host's judgment and
// its move: the file moved is not the one judged, and goes back.
class SwappedBeforeRename final : public FaultyFiles {
 public:
  std::function<void(const std::string& path)> otherHost;
  void rename(const std::string& from, const std::string& to) override {
    // The hook is cleared before it runs, so it fires on the first rename alone, and a later
    // rename, such as one that puts the file back, goes through undisturbed.
    if (otherHost) std::exchange(otherHost, nullptr)(from);
    FaultyFiles::rename(from, to);
  }
};

TEST_F(KeySlotTest, AFileSwappedInBeforeTheMoveIsPutBack) {
  SwappedBeforeRename swapping;
  writeText(path, "dead");
  const std::string good = newKey();
  swapping.otherHost = [&](const std::string& p) {
    // As the other host does it: the dead file kept, a key linked in its place.
    std::filesystem::rename(p, p + std::string(kKeptInfix) + "0000000000000001-other");
    writeText(p, good);
  };
  // Taken after good was made, so the check below shows that the slot found the other host's key
  // without making one.
  const int made = keys->calls(KeyOp::makeKey);
  EXPECT_EQ(wrappedText(*open(swapping, *keys)), good);
  EXPECT_EQ(readText(path), good);
  EXPECT_EQ(keys->calls(KeyOp::makeKey), made);
  // The good key's short stay under a kept name leaves nothing behind; what remains is the dead
  // file the other host kept.
  EXPECT_EQ(keptBytes(), std::vector<std::string>{"dead"});
}

// Another host fills the path while this one puts a kept key back.
class FilledBeforePlacing final : public FaultyFiles {
 public:
  // Runs once, with the destination path, just before the first placement, so the path is empty
  // when this host decides and taken when it acts.
  std::function<void(const std::string& path)> otherHost;
  bool placeNew(const std::string& from, const std::string& to) override {
    if (otherHost) std::exchange(otherHost, nullptr)(to);
    return FaultyFiles::placeNew(from, to);
  }
};

TEST_F(KeySlotTest, TheFirstKeyPutBackWins) {
  FilledBeforePlacing filling;
  const std::string keptKey = newKey(), theirs = newKey();
  const std::string keptName = plantKept(1, keptKey);
  filling.otherHost = [&](const std::string& p) { writeText(p, theirs); };
  EXPECT_EQ(wrappedText(*open(filling, *keys)), theirs);
  EXPECT_EQ(readText(path), theirs);
  // The host that comes second returns the key now at the path, and its own kept key stays where
  // it was for later.
  EXPECT_EQ(readText(keptName), keptKey);
}

// One directory used by two key stores in turn, as a store root used by two
// TPMs: each one's first key is its key every time, and none is lost.
TEST_F(KeySlotTest, TwoKeyStoresTakingTurnsEachKeepTheirFirstKey) {
  // Each service has its own secret, so a key made by one is dead bytes to the other.
  std::shared_ptr<SoftKeyService> other = std::make_shared<SoftKeyService>();
  const std::string first = wrappedText(*open(files, *keys));
  const std::string otherFirst = wrappedText(*open(files, *other));
  EXPECT_NE(first, otherFirst);
  for (int turn = 0; turn < 10; ++turn) {
    EXPECT_EQ(wrappedText(*open(files, *keys)), first) << turn;
    EXPECT_EQ(result, SlotResult::putBack) << turn;
    EXPECT_EQ(wrappedText(*open(files, *other)), otherFirst) << turn;
    // Within a turn the first store moves the other's key aside and puts its own back, then the
    // other does the reverse. So each turn ends with the other's key at the path and the first
    // one's as the single kept file.
    EXPECT_EQ(keptBytes(), std::vector<std::string>{first}) << turn;
  }
  // One key for each store over 22 opens; all the later ones were put back from kept files.
  EXPECT_EQ(keys->calls(KeyOp::makeKey) + other->calls(KeyOp::makeKey), 2);
}

TEST_F(KeySlotTest, FileSystemFaultsPassOnAndLoseNothing) {
  const std::string keptKey = newKey();
  struct Case {
    const char* what;
    Op op;
    int error;
  };
  const std::vector<Case> cases{
      {"reading the path", Op::readFile, EIO},
      {"asking the path's identity", Op::identity, EIO},
      {"moving the dead file aside", Op::rename, EIO},
      {"listing the kept files", Op::list, EMFILE},
      {"storing the new key", Op::writeNew, ENOSPC},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    plantKept(1, "dead before");
    writeText(path, "dead");
    // The fault is used up by one call, so the retry at the end of the loop can run on the same
    // layer.
    files.failCall(c.op, c.error);
    // The caller sees the original errno, not a general failure and not a new key made in spite of
    // the fault.
    EXPECT_EQ(errnoOf([&] { open(); }), c.error) << c.what;
    // The dead bytes are at the path or kept; nothing else was lost.
    std::vector<std::string> everything = keptBytes();
    // Where the dead bytes are depends on how far the failed step let things get, so both places
    // are pooled. A half-stored new key at the path would show up here as an extra entry.
    if (pathExists(path)) everything.push_back(readText(path));
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(everything, (std::vector<std::string>{"dead", "dead before"})) << c.what;
    // The next try succeeds.
    EXPECT_EQ(readText(path), wrappedText(*open())) << c.what;
  }
}

}  // namespace
}  // namespace qseal
