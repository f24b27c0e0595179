#include "files.h"

#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

#include "watchdog.h"

namespace qseal {
namespace {

[[noreturn]] void fail(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), path);
}
[[noreturn]] void failErrno(const std::string& path) { fail(errno, path); }

// Closes on every way out; close errors matter only where the caller asks.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The descriptor is the caller's from now on.
  int release() { return std::exchange(fd_, -1); }
  // The result of close(2); the descriptor is gone either way.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno(path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void syncDirectory(const std::string& dir) {
  Fd fd(openRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) failErrno(dir);
  if (::fsync(fd.get()) != 0) failErrno(dir);
}

// Sets the bits of a directory this call has just made. Through a descriptor
// opened without following links, so a name swapped in meanwhile is refused.
void setDirectoryMode(const std::string& dir, mode_t mode) {
  Fd fd(openRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) failErrno(dir);
  if (::fchmod(fd.get(), mode) != 0) failErrno(dir);
}

void requireDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) failErrno(path);
  if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, path);
}

int renameNoReplace(const char* from, const char* to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }

constexpr PlaceCalls kSystemPlaceCalls{::link, renameNoReplace, ::rename};

// Where an exclusive way is refused as such, rather than failing for this
// file: the next way is tried.
bool refusedWay(int error) { return error == EPERM || error == EINVAL || error == ENOSYS; }

// A finished temporary file beside path holding `bytes` with `mode`, on disk
// and closed. Its name is this program's own, unique per call, so two writers
// of one target never share one. On failure nothing remains.
std::string writeTemporary(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string temp = parentOf(path) + "/" + std::string(kTemporaryPrefix) + "XXXXXX";
  // mkostemp opens with O_EXCL and mode 0600, so the bytes are never
  // readable by others, not even for a moment.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) failErrno(path);
  try {
    if (::fchmod(fd.get(), mode) != 0) failErrno(path);
    writeAll(fd.get(), bytes, path);
    if (::fsync(fd.get()) != 0) failErrno(path);
    if (fd.close() != 0) failErrno(path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  return temp;
}

// The host holds the stop signals back while it serves a request and takes
// them after its answer: one waiting now, or one its watchdog took, means
// the host is to end.
bool stopSignalWaiting() {
  if (stopRequested()) return true;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    if (::sigismember(&pending, signal) == 1) return true;
  return false;
}

class FlockedDir final : public DirLock {
 public:
  explicit FlockedDir(int fd) : fd_(fd) {}
  ~FlockedDir() override { ::close(fd_); }  // closing releases the lock

 private:
  int fd_;
};

class SystemFiles final : public Files {
 public:
  explicit SystemFiles(const PlaceCalls& place = kSystemPlaceCalls) : place_(place) {}

  bool exists(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return true;
    // Anything but nothing there means the answer is not known, which must
    // not pass for "nothing there".
    if (verdictOf(errno) == FileVerdict::nothing) return false;
    failErrno(path);
  }

  bool makeDir(const std::string& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) == 0) {
      // mkdir applies the umask; the bits asked for are the bits wanted.
      setDirectoryMode(path, mode);
      return true;
    }
    if (errno != EEXIST) failErrno(path);
    requireDirectory(path);
    return false;
  }

  std::string readFile(const std::string& path, std::size_t limit) override {
    // O_NONBLOCK so that a FIFO planted in the store cannot stall the host;
    // only regular files are read.
    Fd fd(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (fd.get() < 0) failErrno(path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) failErrno(path);
    if (S_ISDIR(st.st_mode)) fail(EISDIR, path);
    if (!S_ISREG(st.st_mode)) fail(EINVAL, path);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) fail(EFBIG, path);
    // One byte more than the limit tells a file that grew after fstat.
    const auto size = static_cast<std::size_t>(st.st_size);
    std::string out(size + 1, '\0');
    std::size_t got = 0;
    for (;;) {
      if (got == out.size()) {
        if (out.size() > limit) fail(EFBIG, path);
        out.resize(std::min(out.size() * 2, limit + 1));
      }
      const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        failErrno(path);
      }
      if (n == 0) break;
      const bool shortRead = static_cast<std::size_t>(n) < out.size() - got;
      got += static_cast<std::size_t>(n);
      // A read that stopped short at exactly the size fstat gave has met the
      // end of the file: asking again would only say so. Anything else (a
      // file that grew or shrank meanwhile, a read cut short early) reads on
      // until read(2) itself says the end.
      if (shortRead && got == size) break;
    }
    out.resize(got);
    return out;
  }

  void writeAtomic(const std::string& path, std::string_view bytes, mode_t mode) override {
    const std::string temp = writeTemporary(path, bytes, mode);
    // The last of several renames wins whole.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      fail(error, path);
    }
    // The rename itself must survive a crash too.
    syncDirectory(parentOf(path));
  }

  bool writeNew(const std::string& path, std::string_view bytes, mode_t mode) override {
    const std::string temp = writeTemporary(path, bytes, mode);
    bool placed = false;
    try {
      placed = placeNew(temp, path);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    if (!placed) ::unlink(temp.c_str());
    return placed;
  }

  bool placeNew(const std::string& from, const std::string& to) override {
    // link(2) never replaces what is there: the first writer wins and every
    // later one learns so, with no lock and no wait.
    if (place_.link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());  // a copy left by a failure here is only a second name
    } else if (errno == EEXIST) {
      return false;
    } else if (errno != EPERM) {
      failErrno(to);
    } else if (place_.renameNoReplace(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return false;
      if (!refusedWay(errno)) failErrno(to);
      // No exclusive way on this file system: the last writer wins.
      if (place_.rename(from.c_str(), to.c_str()) != 0) failErrno(to);
    }
    syncDirectory(parentOf(to));
    return true;
  }

  std::unique_ptr<DirLock> lockDir(const std::string& dir) override {
    Fd fd(openRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) failErrno(dir);
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    // Polled, not blocking, so that a holder stopped for good costs a bounded
    // wait, and a host asked to stop goes on at once to its answer and its end.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return nullptr;  // no locks here (ENOLCK, EOPNOTSUPP...)
      if (std::chrono::steady_clock::now() > deadline || stopSignalWaiting()) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto lock = std::make_unique<FlockedDir>(fd.get());
    fd.release();
    return lock;
  }

  void rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) failErrno(to);
  }

  void syncDir(const std::string& dir) override { syncDirectory(dir); }

  FileId identity(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) failErrno(path);
    return FileId{st.st_dev, st.st_ino};
  }

  // Through a descriptor, as the sandbox refuses chmod by path; opened
  // without following a final link and without blocking on a FIFO, so a name
  // swapped for a link meanwhile is refused (ELOOP) rather than followed.
  void setMode(const std::string& path, mode_t mode) override {
    Fd fd(openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) failErrno(path);
    if (::fchmod(fd.get(), mode) != 0) failErrno(path);
  }

  void remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) failErrno(path);
  }

  std::vector<std::string> list(const std::string& dir) override {
    std::vector<std::string> names;
    eachEntry(dir, [&](std::string_view name) { names.emplace_back(name); });
    return names;
  }

  std::int64_t ageSeconds(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) failErrno(path);
    return static_cast<std::int64_t>(std::time(nullptr)) - static_cast<std::int64_t>(st.st_mtime);
  }

 private:
  PlaceCalls place_;

  // Every entry of dir but "." and "..". A failed read of the directory is
  // its errno, never a shorter list.
  template <typename Each>
  static void eachEntry(const std::string& dir, Each each) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) failErrno(dir);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(handle.get());
      if (entry == nullptr) {
        if (errno != 0) failErrno(dir);
        return;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      each(name);
    }
  }
};

}  // namespace

FileVerdict verdictOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return FileVerdict::nothing;
    case ELOOP: return FileVerdict::link;
    case EFBIG: return FileVerdict::oversized;
    case EISDIR:
    case EINVAL:
    case ENXIO: return FileVerdict::notAFile;
    case EACCES:
    case EPERM: return FileVerdict::denied;
    default: return FileVerdict::passing;
  }
}

FileVerdict verdictOf(const std::system_error& failure) {
  // A code of no errno is no word on the file.
  const std::error_condition condition = failure.code().default_error_condition();
  if (condition.category() != std::generic_category()) return FileVerdict::passing;
  return verdictOf(condition.value());
}

std::string startDirectory() {
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void Files::makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) throw std::system_error(ENOENT, std::generic_category(), path);
  // The common case, a directory that is there already, costs one call.
  try {
    if (makeDir(path, mode)) syncDir(parentOf(path));
    return;
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;  // "/" itself or a doubled slash
    // Made by someone else, or there from before: left as it is. A file in
    // the middle is ENOTDIR, as the next mkdir below it would be.
    if (makeDir(prefix, mode)) syncDir(parentOf(prefix));
  }
}

std::unique_ptr<Files> systemFilesPlacingWith(const PlaceCalls& calls) { return std::make_unique<SystemFiles>(calls); }

Files& systemFiles() {
  static SystemFiles files;
  return files;
}

}  // namespace qseal
