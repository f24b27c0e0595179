// A FaultyFiles that also knows which changes a power cut would undo, after
// LevelDB's fault-injection env: a change to a directory's entries (a new
// directory, a rename, a removal, another host's new file) stays undone-able
// until that directory is synced, by syncDir or by a write that syncs it.
// cutPower() undoes, newest first, every change not yet synced, on the real
// file system, so that a test can check what an answer promised.
//
// Writes (writeAtomic, writeNew, placeNew) are taken as durable as their
// contract says; makeDirs is run as the seam's own walk over makeDir and
// syncDir, so that what it syncs is seen here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/faulty_files.h"

namespace qseal::testing {

class PowerCutFiles : public FaultyFiles {
 public:
  using FaultyFiles::FaultyFiles;

  // A file another host made at path, not yet synced by anyone.
  void madeElsewhere(const std::string& path);
  // Undoes every change not yet synced; gives how many there were.
  int cutPower();
  int unsynced() const { return static_cast<int>(pending_.size()); }

  void makeDirs(const std::string& path, mode_t mode) override;
  bool makeDir(const std::string& path, mode_t mode) override;
  void rename(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  void syncDir(const std::string& dir) override;
  void writeAtomic(const std::string& path, std::string_view bytes, mode_t mode) override;
  bool writeNew(const std::string& path, std::string_view bytes, mode_t mode) override;
  bool placeNew(const std::string& from, const std::string& to) override;

 private:
  struct Change {
    std::string dir;
    std::function<void()> undo;
  };
  void synced(const std::string& dir);
  std::vector<Change> pending_;
};

}  // namespace qseal::testing
