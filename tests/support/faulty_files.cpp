/*
 * Each operation passes through enter(), which counts it, records its path and may throw before
 * the target is reached; operations that change entries also pass through leave() once the target
 * has returned. A planned fault is stored as the absolute call number of its operation, so calls
 * of other operations do not shift it. The maps have no lock, so one object serves one thread at a
 * time.
 */
#include "support/faulty_files.h"

#include <system_error>

namespace qseal::testing {

int FaultyFiles::calls(Op op) const {
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

int FaultyFiles::totalCalls() const {
  int total = 0;
  for (const auto& [op, n] : calls_) total += n;
  return total;
}

// Counts and records before it may throw, so failed calls show up too. After two calls, failCall
// with nth 1 stores at = 3, and the next call makes n 3 and throws.
void FaultyFiles::enter(Op op, const std::string& path) {
  const int n = ++calls_[op];
  paths_[op].push_back(path);
  auto it = failAt_.find(op);
  if (it == failAt_.end() || it->second.at != n) return;
  const int error = it->second.error;
  // A fault fires once: it is erased before the throw, so a retry goes through.
  failAt_.erase(it);
  throw std::system_error(error, std::generic_category(), path);
}

// Compares against the number enter() just gave this call and does not count again. If the target
// itself throws, leave() is not reached.
void FaultyFiles::leave(Op op, const std::string& path) {
  auto it = failAfter_.find(op);
  if (it == failAfter_.end() || it->second.at != calls_[op]) return;
  const int error = it->second.error;
  failAfter_.erase(it);
  throw std::system_error(error, std::generic_category(), path);
}

bool FaultyFiles::exists(const std::string& path) {
  enter(Op::exists, path);
  return target().exists(path);
}

void FaultyFiles::makeDirs(const std::string& path, mode_t mode) {
  enter(Op::makeDirs, path);
  target().makeDirs(path, mode);
}

std::string FaultyFiles::readFile(const std::string& path, std::size_t limit) {
  enter(Op::readFile, path);
  return target().readFile(path, limit);
}

void FaultyFiles::writeAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  enter(Op::writeAtomic, path);
  target().writeAtomic(path, bytes, mode);
  leave(Op::writeAtomic, path);
}

bool FaultyFiles::writeNew(const std::string& path, std::string_view bytes, mode_t mode) {
  enter(Op::writeNew, path);
  const bool stored = target().writeNew(path, bytes, mode);
  // A throw here hides the result although the file may already be stored, which is the state such
  // a test wants.
  leave(Op::writeNew, path);
  return stored;
}

bool FaultyFiles::makeDir(const std::string& path, mode_t mode) {
  enter(Op::makeDir, path);
  return target().makeDir(path, mode);
}

void FaultyFiles::rename(const std::string& from, const std::string& to) {
  enter(Op::rename, to);
  target().rename(from, to);
  leave(Op::rename, to);
}

bool FaultyFiles::placeNew(const std::string& from, const std::string& to) {
  enter(Op::placeNew, to);
  const bool placed = target().placeNew(from, to);
  leave(Op::placeNew, to);
  return placed;
}

void FaultyFiles::syncDir(const std::string& dir) {
  enter(Op::syncDir, dir);
  target().syncDir(dir);
}

FileId FaultyFiles::identity(const std::string& path) {
  enter(Op::identity, path);
  return target().identity(path);
}

std::unique_ptr<DirLock> FaultyFiles::lockDir(const std::string& dir) {
  enter(Op::lockDir, dir);
  // The call is counted, and can fail, even with locks turned off.
  return locks_ ? target().lockDir(dir) : nullptr;
}

void FaultyFiles::setMode(const std::string& path, mode_t mode) {
  enter(Op::setMode, path);
  target().setMode(path, mode);
}

void FaultyFiles::remove(const std::string& path) {
  enter(Op::remove, path);
  target().remove(path);
  leave(Op::remove, path);
}

std::vector<std::string> FaultyFiles::list(const std::string& dir) {
  enter(Op::list, dir);
  return target().list(dir);
}

std::int64_t FaultyFiles::ageSeconds(const std::string& path) {
  enter(Op::ageSeconds, path);
  return target().ageSeconds(path);
}

}  // namespace qseal::testing
