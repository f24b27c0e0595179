/*
 * Runs the file operations behind systemFiles() on real entries in a temporary directory and
 * judges them by what is then on disk, not only by what they return. A typical test sets the scene
 * with plain system calls or writeText, makes one call through the fixture's files, then reads
 * back the bytes, the mode bits and the directory's names, where a temporary left behind would
 * show. Failures are compared as the errno that errnoOf gets from the call, 0 meaning none.
 * Refusals that a real file system will not give on demand come from functions passed to
 * systemFilesPlacingWith, and WalkRecorder notes the steps of a directory walk. Umask and signal
 * mask outlive a single call, so tests change them for a scope only.
 */
#include "files.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/es256.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using testing::errnoOf;
using testing::modeOf;
using testing::pathExists;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using testing::ScopedUmask;


// Directory order is up to the file system, so a list of several names is compared only after
// sorting. The argument is a copy, which leaves the caller's list as it was.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture object for each test, so each one starts with a directory of its
// own and exact comparisons of files.list(dir.path()) hold.
class FilesTest : public ::testing::Test {
 protected:
  Files& files = systemFiles();
  TempDir dir;
};

TEST_F(FilesTest, WriteAtomicSetsExactlyTheRequestedBits) {
  // A mode handed to open is cut by the umask. Masks 0 and 022 leave all three modes below whole
  // (0640 & ~022 is 0640), but 0777 would turn each into 0, so only a mode set explicitly passes
  // there.
  for (mode_t umaskBits : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    ScopedUmask mask(umaskBits);
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0400}}) {
      // Both numbers are printed in decimal, so umask 022 with mode 0600 gives "f18-384". Each
      // pair gets a new name, and no bits can be inherited from a file already there.
      const std::string path = dir / ("f" + std::to_string(umaskBits) + "-" + std::to_string(mode));
      files.writeAtomic(path, "bytes", mode);
      EXPECT_EQ(modeOf(path), mode) << "umask " << std::oct << umaskBits;
      EXPECT_EQ(readText(path), "bytes");
    }
  }
}

TEST_F(FilesTest, WriteAtomicReplacesWholeAndLeavesOnlyTheTarget) {
  const std::string path = dir / "record.json";
  // The old content is longer than either new one, so writing over it in place without truncating
  // would leave a tail of x's.
  writeText(path, std::string(10000, 'x'));
  ::chmod(path.c_str(), 0644);
  // The length is passed because a string built from the bare literal would end at the NUL, after
  // one byte. The four bytes show that neither NUL nor a byte that is not UTF-8 is altered.
  const std::string bytes("a\0b\xff", 4);
  files.writeAtomic(path, bytes, 0600);
  EXPECT_EQ(readText(path), bytes);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(files.list(dir.path()), std::vector<std::string>{"record.json"});

  files.writeAtomic(path, "", 0600);
  EXPECT_EQ(readText(path), "");
}

TEST_F(FilesTest, FailedWriteAtomicLeavesNoTemporaryFile) {
  // rename(2) cannot replace a non-empty directory: the failure comes after
  // the temporary file was made and filled.
  const std::string target = dir / "busy";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  writeText(target + "/inside", "x");
  const int error = errnoOf([&] { files.writeAtomic(target, "new bytes", 0600); });
  // The kernel and the file system choose between these codes for a rename onto a filled
  // directory, so any of the three is accepted.
  EXPECT_TRUE(error == EISDIR || error == ENOTEMPTY || error == EEXIST) << error;
  EXPECT_EQ(files.list(dir.path()), std::vector<std::string>{"busy"});
  EXPECT_EQ(files.list(target), std::vector<std::string>{"inside"});

  // Here the parent itself is missing, so the failure comes before a temporary file can be made
  // beside the target.
  EXPECT_EQ(errnoOf([&] { files.writeAtomic(dir / "missing/file", "x", 0600); }), ENOENT);
  EXPECT_EQ(files.list(dir.path()), std::vector<std::string>{"busy"});
}

TEST_F(FilesTest, ConcurrentWritersNeverShowOrLeaveAPartialFile) {
  const std::string path = dir / "shared.key";
  // The two contents differ in both length and letter (262144 a's, 131072 b's), so a cut, mixed or
  // half-written file equals neither. The larger size also serves as the reader's limit, since a
  // longer file would fail with EFBIG.
  const std::string big(1 << 18, 'a');
  const std::string other(1 << 17, 'b');
  // The file must be there before the reader starts: readFile throws on a missing name, and an
  // exception that leaves a thread's function ends the whole program. The same would happen if a
  // replacement left the name absent for a moment.
  files.writeAtomic(path, big, 0600);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = files.readFile(path, big.size());
      if (seen != big && seen != other) ++bad;
    }
  });
  std::vector<std::thread> writers;
  // The lambda copies the pointer, because the loop variable moves on to the other string while
  // the first writer is still running.
  for (const std::string* bytes : {&big, &other})
    writers.emplace_back([&, bytes] {
      Files& own = systemFiles();
      for (int i = 0; i < 40; ++i) own.writeAtomic(path, *bytes, 0600);
    });
  for (auto& w : writers) w.join();
  // Set only after both writers are joined, so the reader keeps looking for as long as anything is
  // being replaced.
  done = true;
  reader.join();

  EXPECT_EQ(bad, 0);
  EXPECT_EQ(files.list(dir.path()), std::vector<std::string>{"shared.key"});
}

TEST_F(FilesTest, MakeDirsGivesEveryNewDirectoryTheModeAndLeavesExistingOnes) {
  ScopedUmask mask(0);  // mkdir alone would then give 0700 by luck, so test a stricter mask below too
  const std::string existing = dir / "kept";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  ::chmod(existing.c_str(), 0755);

  // One call has to make three levels, and the mode is checked on each of them, not just on the
  // last.
  files.makeDirs(existing + "/a/b/c", 0700);
  EXPECT_EQ(modeOf(existing), 0755u);
  for (const char* made : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(existing + made), 0700u) << made;

  // With this mask mkdir alone would give 0700 & ~0777, which is 0, so the bits must be set in a
  // step after it.
  ScopedUmask strict(0777);
  files.makeDirs(existing + "/a/b/c/d", 0700);
  EXPECT_EQ(modeOf(existing + "/a/b/c/d"), 0700u);

  // A second call on what exists changes nothing.
  ::chmod((existing + "/a").c_str(), 0711);
  files.makeDirs(existing + "/a/b", 0700);
  EXPECT_EQ(modeOf(existing + "/a"), 0711u);
}

TEST_F(FilesTest, MakeDirsRefusesAPathThroughOrOntoAFile) {
  const std::string file = dir / "plain";
  writeText(file, "x");
  // The first path needs a directory where a file stands, the second names the file itself. Both
  // are ENOTDIR, so an existing entry counts as made only if it is a directory.
  EXPECT_EQ(errnoOf([&] { files.makeDirs(file + "/keys", 0700); }), ENOTDIR);
  EXPECT_EQ(errnoOf([&] { files.makeDirs(file, 0700); }), ENOTDIR);
  EXPECT_EQ(errnoOf([&] { files.makeDirs("", 0700); }), ENOENT);
  EXPECT_EQ(readText(file), "x");
}

TEST_F(FilesTest, ExistsSeesEveryKindOfEntry) {
  writeText(dir / "file", "x");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(files.exists(dir.path()));
  EXPECT_TRUE(files.exists(dir / "file"));
  // The link's target is missing, so a check that followed links would say false here.
  EXPECT_TRUE(files.exists(dir / "dangling"));
  EXPECT_FALSE(files.exists(dir / "nowhere"));
  // A path that runs through a plain file fails with ENOTDIR, not ENOENT, and must still be
  // answered with false instead of an exception.
  EXPECT_FALSE(files.exists(dir / "file/below"));
}

// Sets the entry's modification time `seconds` into the past (or future).
void age(const std::string& path, std::int64_t seconds) {
  // A negative value of seconds is subtracted too, so -3600 gives a time one hour ahead.
  const timespec when{static_cast<time_t>(std::time(nullptr) - seconds), 0};
  const timespec times[2] = {when, when};
  // AT_SYMLINK_NOFOLLOW changes the time of a link itself and leaves its target's alone, which the
  // sweep test relies on. A failed ASSERT only returns from this function; the calling test goes
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(FilesTest, ReadFileReadsOnlyRegularFilesUpToTheLimit) {
  const std::string bytes(100000, '\0');
  writeText(dir / "zeros", bytes);
  EXPECT_EQ(files.readFile(dir / "zeros", bytes.size()), bytes);
  writeText(dir / "empty", "");
  // The limit is inclusive: an empty file fits into 0 bytes, as the 100000 zeros fit into exactly
  // 100000 above.
  EXPECT_EQ(files.readFile(dir / "empty", 0), "");

  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "zeros").c_str(), (dir / "link").c_str()), 0);
  // Sparse: costs no disk, and reading it whole would cost 4 GiB of memory.
  {
    const int fd = ::open((dir / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift because 4 << 30 is 2^32, which does not fit a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
    ::close(fd);
  }
  // The error is the errno expected, 0 for a read that succeeds. "zeros" is given 99999 for its
  // 100000 bytes and must fail with EFBIG, not return a shortened text. "link" names a readable
  // file and is still refused with ELOOP.
  struct Case {
    const char* name;
    std::size_t limit;
    int error;
  };
  // A FIFO nobody writes to would block an ordinary open for ever.
  for (const Case& c : {Case{"sub", kRecordLimit, EISDIR}, Case{"fifo", kRecordLimit, EINVAL},
                        Case{"missing", kRecordLimit, ENOENT}, Case{"link", kRecordLimit, ELOOP},
                        Case{"zeros", bytes.size() - 1, EFBIG}, Case{"empty", 0, 0},
                        Case{"huge", kRecordLimit, EFBIG}})
    EXPECT_EQ(errnoOf([&] { files.readFile(dir / c.name, c.limit); }), c.error) << c.name << " " << c.limit;
}

TEST_F(FilesTest, WriteNewStoresOnlyWhereNothingIs) {
  // This mask would cut a requested 0600 to 0400, so the check for 0600 below fails unless the
  // mode is set apart from the creation.
  ScopedUmask mask(0277);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> before;  // what is at the path already
    bool stored;
  };
  const std::vector<Case> cases{
      {"nothing", [](const std::string&) {}, true},
      {"a file", [](const std::string& p) { writeText(p, "first"); }, false},
      {"an empty file", [](const std::string& p) { writeText(p, ""); }, false},
      {"a dangling link", [&](const std::string& p) { ASSERT_EQ(::symlink((dir / "nowhere").c_str(), p.c_str()), 0); },
       false},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string sub = dir / std::to_string(n++);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    const std::string path = sub + "/site.key";
    c.before(path);
    struct stat st0;
    // lstat describes the entry itself, so a dangling link counts as present. st0 holds values
    // only if this succeeded, which is why the comparison further down tests had first.
    const bool had = ::lstat(path.c_str(), &st0) == 0;
    // A name already taken is an answer, false, and not an exception. Other failures, such as the
    // missing parent at the end of this test, are thrown.
    EXPECT_EQ(files.writeNew(path, "second", 0600), c.stored) << c.what;
    if (c.stored) {
      EXPECT_EQ(readText(path), "second") << c.what;
      EXPECT_EQ(modeOf(path), 0600u) << c.what;
    } else {
      struct stat st1;
      ASSERT_EQ(::lstat(path.c_str(), &st1), 0) << c.what;
      // The same inode shows that the entry was not replaced by another, and the same size and
      // mode that it was not rewritten or given new bits.
      EXPECT_TRUE(had && st1.st_ino == st0.st_ino && st1.st_mode == st0.st_mode && st1.st_size == st0.st_size) << c.what;
    }
    EXPECT_EQ(files.list(sub), std::vector<std::string>{"site.key"}) << c.what;
  }
  EXPECT_EQ(errnoOf([&] { files.writeNew(dir / "missing/site.key", "x", 0600); }), ENOENT);
}

TEST_F(FilesTest, OfManyWritersAtOnceExactlyOneStoresNew) {
  const std::string path = dir / "site.key";
  for (int round = 0; round < 20; ++round) {
    // In the first round there is nothing to remove, and std::filesystem::remove then just returns
    // false.
    std::filesystem::remove(path);
    constexpr int kWriters = 8;
    std::atomic<int> ready{0};
    // Each thread writes its own element. A vector<bool> would pack neighbours into one word, and
    // those writes would race.
    std::vector<int> won(kWriters, 0);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        // Each writer counts itself in and then spins until all eight have, so the calls to
        // writeNew start as close together as possible.
        ++ready;
        while (ready < kWriters) std::this_thread::yield();
        won[i] = files.writeNew(path, "writer " + std::to_string(i), 0600) ? 1 : 0;
      });
    for (auto& w : writers) w.join();
    int winners = 0, winner = -1;
    for (int i = 0; i < kWriters; ++i)
      if (won[i]) winners += 1, winner = i;
    ASSERT_EQ(winners, 1) << "round " << round;
    // The text must be that of the writer who was told it won. A loser that returned false but had
    // overwritten the file would show here.
    EXPECT_EQ(readText(path), "writer " + std::to_string(winner));
    EXPECT_EQ(files.list(dir.path()), std::vector<std::string>{"site.key"});
  }
}

TEST_F(FilesTest, OnlyStaleTemporariesOfOurOwnAreSwept) {
  // A minute past the limit, so that the time the test itself takes cannot tip a case over the
  // boundary.
  const std::int64_t old = kStaleTemporarySeconds + 60;
  struct Case {
    std::string name;
    std::int64_t age;
    bool directory;
    bool swept;
  };
  // Only the first entry meets every condition: the prefix, an age past the limit and not a
  // directory. Each other entry misses at least one, and a time in the future counts as not stale.
  const std::vector<Case> cases{
      {std::string(kTemporaryPrefix) + "a1b2c3", old, false, true},
      {std::string(kTemporaryPrefix) + "fresh1", 10, false, false},
      {std::string(kTemporaryPrefix) + "future", -3600, false, false},
      {std::string(kTemporaryPrefix) + "subdir", old, true, false},  // not ours to empty
      {".site.key.tmp-a1b2c3", old, false, false},                   // another program's
      {"AAAAAAAAAAAAAAAAAAAAAA.json", old, false, false},
      {".quorvel-tmp", old, false, false},
  };
  for (const Case& c : cases) {
    if (c.directory) ASSERT_EQ(::mkdir((dir / c.name).c_str(), 0700), 0);
    else writeText(dir / c.name, "x");
    // Comes after the entry is made, since making or writing it sets the modification time to now.
    age(dir / c.name, c.age);
  }
  // A stale link is removed itself, never what it names.
  const std::string target = dir / "target";
  writeText(target, "kept");
  const std::string link = dir / (std::string(kTemporaryPrefix) + "link01");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  age(link, old);

  removeStaleTemporaries(files, dir.path());
  for (const Case& c : cases) EXPECT_EQ(pathExists(dir / c.name), !c.swept) << c.name;
  EXPECT_FALSE(pathExists(link));
  EXPECT_EQ(readText(target), "kept");
  removeStaleTemporaries(files, dir / "missing");  // never throws

  writeText(dir / "aged", "x");
  age(dir / "aged", 100);
  // The clock runs on between the two calls and the time was set in whole seconds, hence the
  // tolerance of five.
  EXPECT_NEAR(static_cast<double>(files.ageSeconds(dir / "aged")), 100.0, 5.0);
  EXPECT_EQ(errnoOf([&] { files.ageSeconds(dir / "missing"); }), ENOENT);
}

TEST_F(FilesTest, ListNamesHiddenEntriesButNotTheDots) {
  for (const char* name : {".hidden", "a.json", "b"}) writeText(dir / name, "x");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  // Sorting bytewise puts the name with the dot first. "." and ".." would appear in this exact
  // list if they were not left out.
  EXPECT_EQ(sorted(files.list(dir.path())), (std::vector<std::string>{".hidden", "a.json", "b", "sub"}));
  EXPECT_EQ(errnoOf([&] { files.list(dir / "missing"); }), ENOENT);
}

TEST_F(FilesTest, RemoveAndSetModeReportTheirErrors) {
  writeText(dir / "f", "x");
  files.setMode(dir / "f", 0604);
  EXPECT_EQ(modeOf(dir / "f"), 0604u);
  files.remove(dir / "f");
  EXPECT_FALSE(pathExists(dir / "f"));
  EXPECT_EQ(errnoOf([&] { files.remove(dir / "f"); }), ENOENT);
  EXPECT_EQ(errnoOf([&] { files.setMode(dir / "f", 0600); }), ENOENT);
}

// A file system that refuses hard links (vfat, exFAT, some FUSE mounts), or
// refuses renameat2's flag as well, played by the calls placeNew is given.
int refuseWith(int error) {
  // Follows the convention of the system calls it replaces, -1 with the reason in errno, so the
  // caller cannot tell it from a real refusal.
  errno = error;
  return -1;
}
// EPERM is what link(2) reports on a file system without hard links, so it means that this way is
// closed, not that the file is at fault.
int linkRefused(const char*, const char*) { return refuseWith(EPERM); }
int noReplaceRefused(const char*, const char*) { return refuseWith(EINVAL); }
int noReplaceUnknown(const char*, const char*) { return refuseWith(ENOSYS); }
int noReplaceNotPermitted(const char*, const char*) { return refuseWith(EPERM); }
int linkFails(const char*, const char*) { return refuseWith(EIO); }
// Gives renameat2 the two-path form of link and rename. With RENAME_NOREPLACE the kernel checks
// and moves in one step and fails if the target exists, so no other writer can slip in between.
int noReplaceSystem(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

TEST_F(FilesTest, PlacingANewFileFallsBackWhereLinksAreRefused) {
  struct Case {
    const char* what;
    PlaceCalls calls;
    bool firstWins;  // a second writer finds the name taken
    int error;       // of the first write, 0 for none
  };
  // The three calls stand in the order in which they are fallen back on: hard link, rename that
  // refuses to replace, plain rename. Only the last can overwrite, so where both others are
  // refused the second write also returns true and the file ends up holding "second".
  const std::vector<Case> cases{
      {"links", {::link, noReplaceSystem, ::rename}, true, 0},
      {"no links", {linkRefused, noReplaceSystem, ::rename}, true, 0},
      {"no links, no flag (EINVAL)", {linkRefused, noReplaceRefused, ::rename}, false, 0},
      {"no links, no renameat2 (ENOSYS)", {linkRefused, noReplaceUnknown, ::rename}, false, 0},
      {"no links, flag not permitted", {linkRefused, noReplaceNotPermitted, ::rename}, false, 0},
      // A link that fails for this file, not as a way, is the caller's error.
      {"link fails", {linkFails, noReplaceSystem, ::rename}, true, EIO},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir / "d");
    std::filesystem::create_directories(dir / "d");
    const std::string path = dir / "d/key";
    std::unique_ptr<Files> placing = systemFilesPlacingWith(c.calls);
    if (c.error != 0) {
      // The next call in the row would have worked, so getting EIO back shows that an ordinary
      // failure of link does not set off the fallback.
      EXPECT_EQ(errnoOf([&] { placing->writeNew(path, "first", 0600); }), c.error) << c.what;
      EXPECT_FALSE(pathExists(path)) << c.what;
    } else {
      EXPECT_TRUE(placing->writeNew(path, "first", 0600)) << c.what;
      EXPECT_EQ(placing->writeNew(path, "second", 0600), !c.firstWins) << c.what;
      EXPECT_EQ(readText(path), c.firstWins ? "first" : "second") << c.what;
      EXPECT_EQ(modeOf(path), 0600u) << c.what;
    }
    // Whatever way was taken, no temporary is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "d"), {}), c.error != 0 ? 0 : 1) << c.what;
  }
}

TEST_F(FilesTest, PlaceNewMovesAFileOnlyWhereNothingIs) {
  std::filesystem::create_directories(dir / "d");
  writeText(dir / "d/a", "a");
  writeText(dir / "d/b", "b");
  // A refused move must leave both files whole: the source is neither removed nor does it reach
  // the target.
  EXPECT_FALSE(files.placeNew(dir / "d/a", dir / "d/b"));
  EXPECT_EQ(readText(dir / "d/a"), "a");
  EXPECT_EQ(readText(dir / "d/b"), "b");
  EXPECT_TRUE(files.placeNew(dir / "d/a", dir / "d/c"));
  // Placing by hard link gives the file a second name at first, so the old one has to be gone by
  // the time the call returns.
  EXPECT_FALSE(pathExists(dir / "d/a"));
  EXPECT_EQ(readText(dir / "d/c"), "a");
  EXPECT_EQ(errnoOf([&] { files.placeNew(dir / "d/gone", dir / "d/e"); }), ENOENT);
}

TEST_F(FilesTest, IdentityTellsOneFileFromAnotherUnderAnyName) {
  std::filesystem::create_directories(dir / "d");
  writeText(dir / "d/a", "a");
  const FileId a = files.identity(dir / "d/a");
  files.rename(dir / "d/a", dir / "d/moved");
  EXPECT_EQ(files.identity(dir / "d/moved"), a);
  writeText(dir / "d/a", "a");
  // Name and content are the same as before, yet it is another file. The first one still exists as
  // "moved", so its inode number cannot have been given out again.
  EXPECT_FALSE(files.identity(dir / "d/a") == a);
  // A link's own identity, never what it names.
  std::filesystem::create_symlink(dir / "d/moved", dir / "d/link");
  EXPECT_FALSE(files.identity(dir / "d/link") == a);
  EXPECT_EQ(errnoOf([&] { files.identity(dir / "d/none"); }), ENOENT);
  EXPECT_EQ(errnoOf([&] { files.syncDir(dir / "d/none"); }), ENOENT);
}

// Records what the walk of makeDirs asks of the primitives.
class WalkRecorder final : public ForwardingFiles {
 public:
  WalkRecorder() : ForwardingFiles(systemFiles()) {}
  std::vector<std::string> calls;
  // The qualified call runs the base class's walk on this object, so the makeDir and syncDir calls
  // it makes arrive at the overrides below. A walk handed on whole to the wrapped object would
  // record nothing.
  void makeDirs(const std::string& p, mode_t mode) override { Files::makeDirs(p, mode); }
  bool makeDir(const std::string& p, mode_t mode) override {
    // The real call comes first because its answer is part of the entry; one that throws is not
    // recorded. syncDir below notes its call beforehand, so a sync that fails is still listed.
    const bool made = ForwardingFiles::makeDir(p, mode);
    calls.push_back((made ? "made " : "there ") + p);
    return made;
  }
  void syncDir(const std::string& dir) override {
    calls.push_back("sync " + dir);
    ForwardingFiles::syncDir(dir);
  }
};

TEST_F(FilesTest, MakeDirsSyncsTheParentOfEveryDirectoryItMakes) {
  const std::string base = dir.path();
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> calls;
  };
  // The first two lists are exact: the walk tries the full path first, and if that directory is
  // there it neither looks at the parents nor syncs. An empty list selects the looser check in the
  // loop, on pairs of steps.
  const std::vector<Case> cases{
      {"all there", base, {"there " + base}},
      {"the last missing", base + "/a", {"made " + base + "/a", "sync " + base}},
      {"three missing", base + "/b/c/d", {}},
  };
  for (const Case& c : cases) {
    WalkRecorder recorder;
    recorder.makeDirs(c.path, 0700);
    if (!c.calls.empty()) {
      EXPECT_EQ(recorder.calls, c.calls) << c.what;
      continue;
    }
    // Every directory made is followed, before the next one, by its parent's sync.
    std::vector<std::string> made;
    for (std::size_t i = 0; i < recorder.calls.size(); ++i) {
      if (!recorder.calls[i].starts_with("made ")) continue;
      // Drops the five characters of "made " and keeps the path.
      const std::string dir = recorder.calls[i].substr(5);
      made.push_back(dir);
      ASSERT_LT(i + 1, recorder.calls.size()) << c.what;
      // A new directory's name is stored in its parent, so only a sync of the parent makes it last
      // through a crash. Doing this before the next level keeps a deeper directory from being made
      // under a name not yet on disk.
      EXPECT_EQ(recorder.calls[i + 1], "sync " + parentOf(dir)) << c.what;
    }
    EXPECT_EQ(made, (std::vector<std::string>{base + "/b", base + "/b/c", base + "/b/c/d"})) << c.what;
  }
}

// The one word on a failed call, whichever category the errno came in; a
// code that is no errno (a future error whose number is EPERM's) is never
// taken for an answer about the file.
TEST(FileVerdictTest, EachErrnoHasOneVerdict) {
  // The verdict "passing" is for errors that say nothing lasting about the file, such as EMFILE,
  // ENOMEM or EINTR, so a caller must not conclude from them that the file is missing or bad.
  struct Case {
    int error;
    FileVerdict verdict;
  };
  for (const Case& c : {Case{ENOENT, FileVerdict::nothing}, Case{ENOTDIR, FileVerdict::nothing},
                        Case{ELOOP, FileVerdict::link}, Case{EFBIG, FileVerdict::oversized},
                        Case{EISDIR, FileVerdict::notAFile}, Case{EINVAL, FileVerdict::notAFile},
                        Case{ENXIO, FileVerdict::notAFile}, Case{EACCES, FileVerdict::denied},
                        Case{EPERM, FileVerdict::denied}, Case{EIO, FileVerdict::passing},
                        Case{EMFILE, FileVerdict::passing}, Case{ENOMEM, FileVerdict::passing},
                        Case{EINTR, FileVerdict::passing}}) {
    EXPECT_EQ(verdictOf(c.error), c.verdict) << c.error;
    EXPECT_EQ(verdictOf(std::system_error(c.error, std::generic_category())), c.verdict) << c.error;
    EXPECT_EQ(verdictOf(std::system_error(c.error, std::system_category())), c.verdict) << c.error;
  }
  // Judged by its number alone, this code would come out as denied, as EPERM does above; the
  // category has to be looked at too.
  EXPECT_EQ(verdictOf(std::system_error(std::make_error_code(std::future_errc::future_already_retrieved))), FileVerdict::passing);
}

// The lock is the kernel's, between open descriptions: another one waits
// until it is let go, and a directory that is not there is an error.
TEST_F(FilesTest, LockDirExcludesAnotherHolderUntilReleased) {
  std::filesystem::create_directories(dir / "d");
  std::unique_ptr<DirLock> held = files.lockDir(dir / "d");
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  std::thread other([&] {
    std::unique_ptr<DirLock> second = files.lockDir(dir / "d");
    got = second != nullptr;
  });
  // Gives the thread time to reach the lock. If it is slow to start, got is still false, so a busy
  // machine cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  // Must come before the join: the thread is waiting for this very lock, and joining first would
  // hang for good.
  held.reset();
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(errnoOf([&] { files.lockDir(dir / "none"); }), ENOENT);
}

// A host asked to stop while it waits for a lock goes on at once: the stop
// signals wait, held back, while it serves a request.
TEST_F(FilesTest, LockDirGivesUpAtOnceWhenAStopSignalWaits) {
  std::filesystem::create_directories(dir / "d");
  std::unique_ptr<DirLock> held = files.lockDir(dir / "d");
  ASSERT_TRUE(held);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    sigset_t one, old;
    sigemptyset(&one);
    sigaddset(&one, signal);
    // Blocked first, so that the signal raised next stays pending instead of ending the test
    // program. pthread_kill aims it at this thread, the one about to ask for the lock.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &one, &old), 0);
    ASSERT_EQ(::pthread_kill(::pthread_self(), signal), 0);
    const auto start = std::chrono::steady_clock::now();
    // Giving up is reported as an empty pointer, not an exception. The lock is still held above,
    // so nothing but the pending signal can end the wait.
    EXPECT_FALSE(files.lockDir(dir / "d")) << signal;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << signal;
    const timespec none{0, 0};
    // Takes the signal off the queue without waiting, and proves that lockDir left it pending. It
    // must run before the old mask returns, or the signal would be delivered and end the program.
    EXPECT_EQ(::sigtimedwait(&one, nullptr, &none), signal);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

}  // namespace
}  // namespace qseal

namespace qseal {
namespace {

// setMode works on the name itself: a link put where a file was expected is
// refused and what it names keeps its bits; a FIFO does not block it.
TEST_F(FilesTest, SetModeNeverFollowsALinkNorBlocks) {
  writeText(dir / "target", "x");
  ASSERT_EQ(::chmod((dir / "target").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;    // what setMode is given
    int wantErrno;
    const char* probed;  // whose bits are then read
    unsigned wantMode;
  };
  // The order matters: the link case expects the target still at 0644, and the last case then sets
  // that same file to 0600.
  const Case cases[] = {{"link", ELOOP, "target", 0644u}, {"fifo", 0, "fifo", 0600u}, {"target", 0, "target", 0600u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errnoOf([&] { files.setMode(dir / c.name, 0600); }), c.wantErrno);
    EXPECT_EQ(modeOf(dir / c.probed), c.wantMode);
  }
}

}  // namespace
}  // namespace qseal
