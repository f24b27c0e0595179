#include "key_slot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <vector>

#include "codec.h"

namespace qseal {
namespace {

constexpr mode_t kKeyMode = 0600;
// Each round ends in a key or in another host's change to the path; more
// changes than this in one request are no race but a fault.
constexpr int kRounds = 4;

enum class Found { key, missing, dead };

struct Judged {
  Found found = Found::missing;
  std::string bytes;  // what was read, for a dead file that could be read
  FileId id;
};

bool nothingThere(const std::system_error& e) { return verdictOf(e) == FileVerdict::nothing; }

[[noreturn]] void fail(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), path);
}

// A fixed-width time first, so that names sort as their times do.
std::string keptName(const std::string& path) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::string time = std::to_string(std::max<std::int64_t>(ms, 0));
  time.insert(0, time.size() < 16 ? 16 - time.size() : 0, '0');
  return path + std::string(kKeptInfix) + time + "-" + Codec::randomId(6);
}

// What is at path now. A link, or a file larger than any key, is dead as it
// stands: it is never read through. A directory or device passes its error on.
Judged judge(Files& files, const std::string& path, std::size_t limit, const SlotKeys& keys) {
  Judged judged;
  try {
    judged.id = files.identity(path);
    judged.bytes = files.readFile(path, limit);
  } catch (const std::system_error& e) {
    switch (verdictOf(e)) {
      case FileVerdict::nothing: return judged;  // missing
      case FileVerdict::link:
      case FileVerdict::oversized:
        judged.found = Found::dead;
        judged.bytes.clear();
        return judged;
      default: throw;
    }
  }
  judged.found = keys.restore(judged.bytes) ? Found::key : Found::dead;
  return judged;
}

// Moves the dead file aside. Empty when the file moved was not the one
// judged: another host changed the path meanwhile, and it is read again.
std::string moveAside(Files& files, const std::string& path, const Judged& judged) {
  const std::string kept = keptName(path);
  try {
    // The restore took a TPM's time, in which another host may have replaced
    // the file; asked again, the name is moved only if it changed within the
    // last moment, and then it is put back at once below.
    if (!(files.identity(path) == judged.id)) return {};
    files.rename(path, kept);
  } catch (const std::system_error& e) {
    // Moved aside by another host first: its kept copy serves as well.
    if (nothingThere(e)) return {};
    throw;
  }
  try {
    if (files.identity(kept) == judged.id) return kept;
  } catch (const std::system_error& e) {
    // Another host has put what was moved back already.
    if (nothingThere(e)) return {};
    throw;
  }
  // Whatever another host put there goes back, unless yet another one has
  // filled the path again (then it stays kept, and is tried like any other)
  // or has put it back already.
  try {
    files.placeNew(kept, path);
  } catch (const std::system_error& e) {
    if (!nothingThere(e)) throw;
  }
  return {};
}

enum class KeptOutcome { restored, pathTaken, none };

// Tries the slot's kept files, newest first, skipping `justKept` (its bytes
// were judged a moment ago). Drops duplicates, and past the cap first what
// can hold no key (a link, a non-file, an empty or oversized file), then the
// keys kept longest: those may still be another TPM's.
KeptOutcome tryKept(Files& files, const std::string& path, std::size_t limit, const SlotKeys& keys,
                    const std::string& justKept) {
  const std::string dir = parentOf(path);
  const std::string slotName = baseOf(path);
  std::vector<std::string> names;
  for (std::string& name : files.list(dir))
    if (isKeptName(name, slotName)) names.push_back(dir + "/" + std::move(name));
  std::sort(names.begin(), names.end(), std::greater<>());

  std::set<std::string> seen;
  std::vector<std::string> keysKept, noKeys;
  for (const std::string& name : names) {
    std::string bytes;
    try {
      bytes = files.readFile(name, limit);
    } catch (const std::system_error& e) {
      switch (verdictOf(e)) {
        case FileVerdict::nothing: continue;  // taken back by another host meanwhile
        case FileVerdict::link:
        case FileVerdict::oversized:
        case FileVerdict::notAFile: noKeys.push_back(name); continue;
        default: throw;
      }
    }
    if (bytes.empty()) {
      noKeys.push_back(name);
      continue;
    }
    if (!seen.insert(bytes).second) {
      // The same bytes are kept newer already.
      try {
        files.remove(name);
      } catch (const std::system_error&) {
      }
      continue;
    }
    keysKept.push_back(name);
    if (name == justKept || !keys.restore(bytes)) continue;
    try {
      if (!files.placeNew(name, path)) return KeptOutcome::pathTaken;
    } catch (const std::system_error& e) {
      // Put back by another host first: the path is read again.
      if (nothingThere(e)) return KeptOutcome::pathTaken;
      throw;
    }
    return KeptOutcome::restored;
  }
  // A later sweep retries a failed removal.
  keysKept.insert(keysKept.end(), noKeys.begin(), noKeys.end());
  for (std::size_t i = kKeptPerSlot; i < keysKept.size(); ++i) {
    try {
      files.remove(keysKept[i]);
    } catch (const std::system_error&) {
    }
  }
  return KeptOutcome::none;
}

}  // namespace

bool isKeptName(std::string_view name, std::string_view slotName) {
  return name.size() > slotName.size() + kKeptInfix.size() && name.starts_with(slotName) &&
         name.substr(slotName.size()).starts_with(kKeptInfix);
}

SlotResult openKeySlot(Files& files, const std::string& path, std::size_t limit, const SlotKeys& keys) {
  if (judge(files, path, limit, keys).found == Found::key) return SlotResult::found;
  // Every change to the path is made under the directory's lock, on what is
  // judged under it: a judgment another host has made stale meanwhile (and
  // the good key it would move aside) cannot happen. Where the file system
  // has no locks, the checks below still keep every key, but two hosts may
  // then seal with different keys in a narrow race.
  const std::unique_ptr<DirLock> lock = files.lockDir(parentOf(path));
  for (int round = 0; round < kRounds; ++round) {
    const Judged judged = judge(files, path, limit, keys);
    if (judged.found == Found::key) return SlotResult::found;
    std::string justKept;
    if (judged.found == Found::dead) {
      justKept = moveAside(files, path, judged);
      if (justKept.empty()) continue;
    }
    switch (tryKept(files, path, limit, keys, justKept)) {
      case KeptOutcome::restored: return SlotResult::putBack;
      case KeptOutcome::pathTaken: continue;
      case KeptOutcome::none: break;
    }

    if (!keys.make) return SlotResult::empty;
    const std::string bytes = keys.make();
    if (files.writeNew(path, bytes, kKeyMode)) return SlotResult::made;
    // Another host stored a key first and may have sealed with it already;
    // its directory entry must be on disk before this host answers with it.
    files.syncDir(parentOf(path));
    const Judged winner = judge(files, path, limit, keys);
    if (winner.found == Found::key) return SlotResult::found;
    // Gone again at once (a host moving aside what it judged a moment ago
    // puts it back), or bytes that never restore here: the next round reads
    // the path afresh. No key is handed out that is not stored.
  }
  fail(EAGAIN, path);
}

}  // namespace qseal
