// A real temporary directory per test, removed with everything in it.
#pragma once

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

// Small file helpers for fixtures; they fail the test on error.
void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
bool pathExists(const std::string& path);
unsigned modeOf(const std::string& path);  // permission bits only

}  // namespace qseal::testing
