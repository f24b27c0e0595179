#include "files.h"

#include <stdexcept>

// Placeholder: the file seam is not built yet.
namespace qseal {
namespace {
class NoFiles final : public Files {
 public:
  bool exists(const std::string&) override { return false; }
  void makeDirs(const std::string&, mode_t) override { throw std::logic_error("not built"); }
  std::string readFile(const std::string&) override { throw std::logic_error("not built"); }
  void writeAtomic(const std::string&, std::string_view, mode_t) override { throw std::logic_error("not built"); }
  void setMode(const std::string&, mode_t) override { throw std::logic_error("not built"); }
  void remove(const std::string&) override { throw std::logic_error("not built"); }
  std::vector<std::string> list(const std::string&) override { return {}; }
};
}  // namespace
Files& systemFiles() {
  static NoFiles files;
  return files;
}
}  // namespace qseal
