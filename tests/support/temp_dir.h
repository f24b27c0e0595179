// A real temporary directory per test, removed with everything in it.
#pragma once

#include <sys/stat.h>

#include <string>

namespace qseal::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets the process umask for one scope: bits asked for must be the bits set,
// whatever the umask.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Small file helpers for fixtures; they fail the test on error.
void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
bool pathExists(const std::string& path);
unsigned modeOf(const std::string& path);  // permission bits only

}  // namespace qseal::testing
