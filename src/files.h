// Every file-system operation of the key store goes through this seam, so a
// test can make exactly one call fail with a chosen errno.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qseal {

// Far above the largest real file of each kind: a larger one is not ours and
// is never read. A record's origins are bounded only by the largest request.
inline constexpr std::size_t kRecordLimit = 128 * 1024;
// Computer keys and the TPM parent cache.
inline constexpr std::size_t kKeyFileLimit = 8 * 1024;

// The file a name leads to, as lstat(2) tells it: a link's own, never what it
// names. Two names with one identity are one file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The calls placeNew makes, strongest first, each as the system's: 0, or -1
// with errno. Given apart so that a test can play a file system that refuses
// hard links.
struct PlaceCalls {
  int (*link)(const char* from, const char* to);
  int (*renameNoReplace)(const char* from, const char* to);
  int (*rename)(const char* from, const char* to);
};

// What a failed call on a path says of what is there: one verdict for every
// caller, so that which errnos mean what is written down once.
enum class FileVerdict {
  nothing,    // no entry (ENOENT; ENOTDIR: a path through a non-directory)
  link,       // a symbolic link where a file was asked for (ELOOP): never followed
  oversized,  // a file larger than any of this program's kind (EFBIG)
  notAFile,   // a directory, FIFO, device or socket (EISDIR, EINVAL, ENXIO)
  denied,     // not this user's to read (EACCES, EPERM)
  passing,    // anything else (EIO, EMFILE, ENFILE, ENOMEM...): may pass
};
FileVerdict verdictOf(int error);
FileVerdict verdictOf(const std::system_error& failure);

// Held by its owner for as long as it lives.
class DirLock {
 public:
  virtual ~DirLock() = default;
};

// How long lockDir waits for another holder: about as long as a request with
// a slow TPM holds it, and well under the 10 s a client waits for its
// answer, so that a holder stopped for good costs the request its lock, not
// its answer.
inline constexpr std::chrono::milliseconds kLockWait{3000};

// Every operation throws std::system_error with the platform's errno.
class Files {
 public:
  virtual ~Files() = default;
  // True when anything (file, directory, link) exists at path.
  virtual bool exists(const std::string& path) = 0;
  // Creates the directory and any missing parents, each with exactly `mode`
  // (whatever the umask). Directories that exist are left as they are, so a
  // caller need not ask first; ENOTDIR when path itself is something else.
  // Every directory made here is on disk when this returns: its parent is
  // synced after it is made, so a power cut cannot drop it while files
  // written into it since stay answered. Built on makeDir and syncDir.
  virtual void makeDirs(const std::string& path, mode_t mode);
  // One directory with exactly `mode`: true when made here, false when a
  // directory (or a link to one) is there already, ENOTDIR when something
  // else is, ENOENT when its parent is missing. Not durable until its parent
  // is synced.
  virtual bool makeDir(const std::string& path, mode_t mode) = 0;
  // The whole content of a regular file of at most `limit` bytes. Never
  // follows a final symbolic link (ELOOP) and never blocks on a FIFO or a
  // device (EINVAL; a directory is EISDIR). A larger file is EFBIG, found
  // without reading it.
  virtual std::string readFile(const std::string& path, std::size_t limit) = 0;
  // Replaces path with `bytes` in one step: a reader sees the old file or the
  // new one, never a part. The new file has `mode` from the moment it exists
  // and is on disk when this returns. On failure no temporary file remains.
  virtual void writeAtomic(const std::string& path, std::string_view bytes, mode_t mode) = 0;
  // As writeAtomic, but only where nothing exists at path: false, with
  // nothing changed, when something is already there (or appears meanwhile).
  // Of several callers at once exactly one gets true, except on a file
  // system that refuses both exclusive ways of placeNew, where each gets
  // true and the last one's bytes stand.
  virtual bool writeNew(const std::string& path, std::string_view bytes, mode_t mode) = 0;
  // Moves `from` to `to`, a name in the same directory, in one step (rename
  // semantics: whatever was at `to` is replaced). Not durable until the
  // directory is synced, by syncDir or by a later write into it.
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // Moves the file at `from` to `to` only where nothing is at `to`: false,
  // with nothing changed, when something is there already, so that of
  // several callers exactly one gets true. By link(2), else (a file system
  // that refuses links: EPERM) by renameat2(RENAME_NOREPLACE), else (EPERM,
  // EINVAL, ENOSYS) by plain rename, where the last caller wins instead.
  // Durable when it returns true; `from` is gone then.
  virtual bool placeNew(const std::string& from, const std::string& to) = 0;
  // Makes the entries of dir as they stand now survive a power cut.
  virtual void syncDir(const std::string& dir) = 0;
  // ENOENT when nothing is at path.
  virtual FileId identity(const std::string& path) = 0;
  // An exclusive lock on dir among all processes (flock(2) on the directory
  // itself), released when the result is destroyed or its holder dies. Null
  // where the file system has no such locks, when another holder has kept it
  // for kLockWait, or as soon as a stop signal (SIGTERM, SIGINT, SIGHUP)
  // waits to be taken: the caller then goes on without it. Throws when dir
  // cannot be opened.
  virtual std::unique_ptr<DirLock> lockDir(const std::string& dir) = 0;
  virtual void setMode(const std::string& path, mode_t mode) = 0;
  // Not durable until the directory is synced.
  virtual void remove(const std::string& path) = 0;
  // Names of every entry in dir (hidden ones included, "." and ".." not).
  virtual std::vector<std::string> list(const std::string& dir) = 0;
  // Seconds since the entry itself (never what a link names) last changed;
  // negative when its time lies ahead of the clock.
  virtual std::int64_t ageSeconds(const std::string& path) = 0;
};

// Forwards every call to another Files, after LevelDB's EnvWrapper: a
// wrapper overrides only the calls it changes, and a call added to Files
// reaches the wrapped one through every wrapper.
class ForwardingFiles : public Files {
 public:
  explicit ForwardingFiles(Files& target) : target_(target) {}

  bool exists(const std::string& path) override { return target_.exists(path); }
  void makeDirs(const std::string& path, mode_t mode) override { target_.makeDirs(path, mode); }
  bool makeDir(const std::string& path, mode_t mode) override { return target_.makeDir(path, mode); }
  std::string readFile(const std::string& path, std::size_t limit) override { return target_.readFile(path, limit); }
  void writeAtomic(const std::string& path, std::string_view bytes, mode_t mode) override {
    target_.writeAtomic(path, bytes, mode);
  }
  bool writeNew(const std::string& path, std::string_view bytes, mode_t mode) override {
    return target_.writeNew(path, bytes, mode);
  }
  void rename(const std::string& from, const std::string& to) override { target_.rename(from, to); }
  bool placeNew(const std::string& from, const std::string& to) override { return target_.placeNew(from, to); }
  void syncDir(const std::string& dir) override { target_.syncDir(dir); }
  FileId identity(const std::string& path) override { return target_.identity(path); }
  std::unique_ptr<DirLock> lockDir(const std::string& dir) override { return target_.lockDir(dir); }
  void setMode(const std::string& path, mode_t mode) override { target_.setMode(path, mode); }
  void remove(const std::string& path) override { target_.remove(path); }
  std::vector<std::string> list(const std::string& dir) override { return target_.list(dir); }
  std::int64_t ageSeconds(const std::string& path) override { return target_.ageSeconds(path); }

 protected:
  Files& target() { return target_; }

 private:
  Files& target_;
};

// The real file system.
Files& systemFiles();
// The real file system, placing new files with other calls than the system's.
std::unique_ptr<Files> systemFilesPlacingWith(const PlaceCalls& calls);

// The process's working directory, however long; empty where it cannot be
// told (removed since, or outside the process's root).
std::string startDirectory();

// The directory that holds path, as rename(2) sees it, and its last name.
std::string parentOf(const std::string& path);
std::string baseOf(const std::string& path);

// Every temporary file this program makes is named so: no record, key file
// or other program's file has such a name.
inline constexpr std::string_view kTemporaryPrefix = ".quorvel-tmp-";
// A temporary this old belongs to a writer that died: no write takes minutes.
inline constexpr std::int64_t kStaleTemporarySeconds = 5 * 60;

bool isTemporaryName(std::string_view name);
// Removes path when it is a stale temporary (its name is checked, its age
// asked). Never fails: what cannot be aged or removed now stays for later.
void removeIfStaleTemporary(Files& files, const std::string& path);
// The same for every entry of dir; a missing or unlistable dir is left alone.
// Costs one listing, and one age query per temporary only.
void removeStaleTemporaries(Files& files, const std::string& dir);

}  // namespace qseal
