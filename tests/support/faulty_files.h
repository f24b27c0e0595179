// A Files that forwards every call to another one (the real file system by
// default), counts the calls of each operation, and can be told to fail the
// nth next call of one operation with a chosen errno. A call it does not
// count is forwarded by its base, unchanged.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "files.h"

namespace qseal::testing {

class FaultyFiles : public ForwardingFiles {
 public:
  enum class Op {
    exists, makeDirs, readFile, writeAtomic, writeNew, setMode, remove, list, ageSeconds,
    makeDir, rename, placeNew, syncDir, identity, lockDir,
  };

  explicit FaultyFiles(Files& inner = systemFiles()) : ForwardingFiles(inner) {}

  // The nth next call of op (1 = the very next) throws std::system_error with
  // `error` instead of reaching the inner Files.
  void failCall(Op op, int error, int nth = 1) { failAt_[op] = {calls_[op] + nth, error}; }
  // As failCall, but the call reaches the inner Files first and fails after
  // its change is made: a directory sync failing after a rename. For the
  // calls that change entries (writeAtomic, writeNew, placeNew, rename, remove).
  void failAfterCall(Op op, int error, int nth = 1) { failAfter_[op] = {calls_[op] + nth, error}; }

  int calls(Op op) const;
  int totalCalls() const;
  // Every path given to op, in call order (failed calls included); for
  // rename and placeNew, the target.
  const std::vector<std::string>& paths(Op op) { return paths_[op]; }

  bool exists(const std::string& path) override;
  void makeDirs(const std::string& path, mode_t mode) override;
  std::string readFile(const std::string& path, std::size_t limit) override;
  void writeAtomic(const std::string& path, std::string_view bytes, mode_t mode) override;
  bool writeNew(const std::string& path, std::string_view bytes, mode_t mode) override;
  bool makeDir(const std::string& path, mode_t mode) override;
  void rename(const std::string& from, const std::string& to) override;
  bool placeNew(const std::string& from, const std::string& to) override;
  void syncDir(const std::string& dir) override;
  FileId identity(const std::string& path) override;
  // Null, as on a file system without locks, once withoutLocks() is called.
  std::unique_ptr<DirLock> lockDir(const std::string& dir) override;
  void withoutLocks() { locks_ = false; }
  void setMode(const std::string& path, mode_t mode) override;
  void remove(const std::string& path) override;
  std::vector<std::string> list(const std::string& dir) override;
  std::int64_t ageSeconds(const std::string& path) override;

 protected:
  // Counts the call and throws when it is the one chosen to fail.
  void enter(Op op, const std::string& path);
  // Throws when this call, counted by enter, is the one chosen to fail after it.
  void leave(Op op, const std::string& path);

 private:
  struct Fault {
    int at;
    int error;
  };
  std::map<Op, int> calls_;
  std::map<Op, Fault> failAt_;
  std::map<Op, Fault> failAfter_;
  bool locks_ = true;
  std::map<Op, std::vector<std::string>> paths_;
};

}  // namespace qseal::testing
