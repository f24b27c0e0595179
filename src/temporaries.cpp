// The sweep of temporaries that killed writers left behind (files.h).
#include <string>
#include <string_view>
#include <vector>

#include "files.h"

namespace qseal {

bool isTemporaryName(std::string_view name) { return name.starts_with(kTemporaryPrefix); }

void removeIfStaleTemporary(Files& files, const std::string& path) {
  if (!isTemporaryName(baseOf(path))) return;
  try {
    if (files.ageSeconds(path) > kStaleTemporarySeconds) files.remove(path);
  } catch (...) {
    // Gone already, or not now: a later sweep tries again.
  }
}

void removeStaleTemporaries(Files& files, const std::string& dir) {
  std::vector<std::string> names;
  try {
    names = files.list(dir);
  } catch (...) {
    return;
  }
  for (const std::string& name : names)
    if (isTemporaryName(name)) removeIfStaleTemporary(files, dir + "/" + name);
}

}  // namespace qseal
