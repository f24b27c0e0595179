// Every file-system operation of the key store goes through this seam, so a
// test can make exactly one call fail with a chosen errno.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qseal {

// Every operation throws std::system_error with the platform's errno.
class Files {
 public:
  virtual ~Files() = default;
  // True when anything (file, directory, link) exists at path.
  virtual bool exists(const std::string& path) = 0;
  // Creates the directory and any missing parents, each with exactly `mode`
  // (whatever the umask). Directories that exist are left as they are.
  virtual void makeDirs(const std::string& path, mode_t mode) = 0;
  virtual std::string readFile(const std::string& path) = 0;
  // Replaces path with `bytes` in one step: a reader sees the old file or the
  // new one, never a part. The new file has `mode` from the moment it exists
  // and is on disk when this returns. On failure no temporary file remains.
  virtual void writeAtomic(const std::string& path, std::string_view bytes, mode_t mode) = 0;
  virtual void setMode(const std::string& path, mode_t mode) = 0;
  virtual void remove(const std::string& path) = 0;
  // Names of every entry in dir (hidden ones included, "." and ".." not).
  virtual std::vector<std::string> list(const std::string& dir) = 0;
};

// The real file system.
Files& systemFiles();

}  // namespace qseal
