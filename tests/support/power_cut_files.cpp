/*
 * Makes file changes through FaultyFiles and keeps, for changes to directory entries that a crash
 * could lose, the directory and a function that reverses the change. pending_ holds these in the
 * order made; a sync of their directory drops them, and cutPower runs what is left from the newest
 * back. An entry is added only after the real call has returned, so a call that fails before
 * changing anything leaves nothing to undo.
 */
#include "support/power_cut_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace qseal::testing {
namespace {

struct Saved {
  std::string bytes;
  std::filesystem::perms perms;
};

// A regular file's bytes and bits, to bring it back as it was.
std::optional<Saved> save(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return Saved{all.str(), status.permissions()};
}

void restore(const std::string& path, const Saved& saved) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << saved.bytes;
  std::filesystem::permissions(path, saved.perms);
}

}  // namespace

void PowerCutFiles::madeElsewhere(const std::string& path) {
  pending_.push_back({parentOf(path), [path] { std::filesystem::remove(path); }});
}

int PowerCutFiles::cutPower() {
  const int undone = unsynced();
  while (!pending_.empty()) {
    // Newest first matters when changes build on each other: after making d and renaming f to d/f,
    // the file must move back out before remove_all takes d.
    Change change = std::move(pending_.back());
    pending_.pop_back();
    change.undo();
  }
  return undone;
}

// Matches the directory alone, not its subdirectories: syncing a settles a/b but leaves a/b/c
// pending.
void PowerCutFiles::synced(const std::string& dir) {
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [&](const Change& c) { return c.dir == dir; }),
                 pending_.end());
}

void PowerCutFiles::makeDirs(const std::string& path, mode_t mode) {
  enter(Op::makeDirs, path);
  Files::makeDirs(path, mode);
}

bool PowerCutFiles::makeDir(const std::string& path, mode_t mode) {
  const bool made = FaultyFiles::makeDir(path, mode);
  if (made) pending_.push_back({parentOf(path), [path] { std::filesystem::remove_all(path); }});
  return made;
}

void PowerCutFiles::rename(const std::string& from, const std::string& to) {
  // Read before the call, since the rename destroys the file it replaces.
  std::optional<Saved> replaced = save(to);
  FaultyFiles::rename(from, to);
  pending_.push_back({parentOf(to), [from, to, replaced] {
                        std::filesystem::rename(to, from);
                        if (replaced) restore(to, *replaced);
                      }});
}

void PowerCutFiles::remove(const std::string& path) {
  std::optional<Saved> removed = save(path);
  FaultyFiles::remove(path);
  if (removed) pending_.push_back({parentOf(path), [path, removed] { restore(path, *removed); }});
}

void PowerCutFiles::syncDir(const std::string& dir) {
  FaultyFiles::syncDir(dir);
  // Reached only when the sync didn't throw; a failed one leaves its changes pending.
  synced(dir);
}

void PowerCutFiles::writeAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  FaultyFiles::writeAtomic(path, bytes, mode);
  synced(parentOf(path));
}

bool PowerCutFiles::writeNew(const std::string& path, std::string_view bytes, mode_t mode) {
  const bool stored = FaultyFiles::writeNew(path, bytes, mode);
  // A false result gets no credit for a sync, so earlier changes in that directory stay pending.
  if (stored) synced(parentOf(path));
  return stored;
}

bool PowerCutFiles::placeNew(const std::string& from, const std::string& to) {
  const bool placed = FaultyFiles::placeNew(from, to);
  if (placed) synced(parentOf(to));
  return placed;
}

}  // namespace qseal::testing
