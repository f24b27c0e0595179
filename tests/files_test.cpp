#include "files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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


std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  Files& files = systemFiles();
  TempDir dir;
};

TEST_F(FilesTest, WriteAtomicSetsExactlyTheRequestedBits) {
  for (mode_t umaskBits : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    ScopedUmask mask(umaskBits);
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0400}}) {
      const std::string path = dir / ("f" + std::to_string(umaskBits) + "-" + std::to_string(mode));
      files.writeAtomic(path, "bytes", mode);
      EXPECT_EQ(modeOf(path), mode) << "umask " << std::oct << umaskBits;
      EXPECT_EQ(readText(path), "bytes");
    }
  }
}

TEST_F(FilesTest, WriteAtomicReplacesWholeAndLeavesOnlyTheTarget) {
  const std::string path = dir / "record.json";
  writeText(path, std::string(10000, 'x'));
  ::chmod(path.c_str(), 0644);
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
  EXPECT_TRUE(error == EISDIR || error == ENOTEMPTY || error == EEXIST) << error;
  EXPECT_EQ(files.list(dir.path()), std::vector<std::string>{"busy"});
  EXPECT_EQ(files.list(target), std::vector<std::string>{"inside"});

  EXPECT_EQ(errnoOf([&] { files.writeAtomic(dir / "missing/file", "x", 0600); }), ENOENT);
  EXPECT_EQ(files.list(dir.path()), std::vector<std::string>{"busy"});
}

TEST_F(FilesTest, ConcurrentWritersNeverShowOrLeaveAPartialFile) {
  const std::string path = dir / "shared.key";
  const std::string big(1 << 18, 'a');
  const std::string other(1 << 17, 'b');
  files.writeAtomic(path, big, 0600);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = files.readFile(path);
      if (seen != big && seen != other) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (const std::string* bytes : {&big, &other})
    writers.emplace_back([&, bytes] {
      Files& own = systemFiles();
      for (int i = 0; i < 40; ++i) own.writeAtomic(path, *bytes, 0600);
    });
  for (auto& w : writers) w.join();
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

  files.makeDirs(existing + "/a/b/c", 0700);
  EXPECT_EQ(modeOf(existing), 0755u);
  for (const char* made : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(existing + made), 0700u) << made;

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
  EXPECT_TRUE(files.exists(dir / "dangling"));
  EXPECT_FALSE(files.exists(dir / "nowhere"));
  EXPECT_FALSE(files.exists(dir / "file/below"));
}

TEST_F(FilesTest, ReadFileReadsOnlyRegularFiles) {
  const std::string bytes(100000, '\0');
  writeText(dir / "zeros", bytes);
  EXPECT_EQ(files.readFile(dir / "zeros"), bytes);

  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    int error;
  };
  // A FIFO nobody writes to would block an ordinary open for ever.
  for (const Case& c : {Case{"sub", EISDIR}, Case{"fifo", EINVAL}, Case{"missing", ENOENT}})
    EXPECT_EQ(errnoOf([&] { files.readFile(dir / c.name); }), c.error) << c.name;
}

TEST_F(FilesTest, ListNamesHiddenEntriesButNotTheDots) {
  for (const char* name : {".hidden", "a.json", "b"}) writeText(dir / name, "x");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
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

}  // namespace
}  // namespace qseal
