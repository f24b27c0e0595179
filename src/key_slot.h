// A key slot: one file name (`dir/<name>.key`) that holds the wrapped bytes
// of the one key a site has for one purpose, shared by every host on the
// store, made on first use and never destroyed.
//
// The contract, for every kind of key kept this way:
// - The key at the path is the slot's key. `openKeySlot` gives it when its
//   bytes restore, and writes nothing.
// - A restore that throws ("not now": the key store failed just now) passes
//   on, as does a read failure that may pass (EIO, EACCES, EMFILE...): the
//   file stays and nothing is made.
// - A directory, FIFO or device at the path is left alone and its read error
//   (EISDIR, EINVAL) passes on.
// - Bytes that do not restore here ("never", or "not here": another TPM made
//   them, and looks the same from here), a file over the size limit, or a
//   link are dead here. Such a file is moved aside by rename(2), in the same
//   directory, to `<name>.key.kept-<time>-<random>`: no `.key` ending, no
//   temporary prefix. The file moved must be the one judged (same device and
//   inode); if another host put a file there meanwhile, that one is put back
//   (first writer wins) and the path is read again. Identical bytes are kept
//   once; at most kKeptPerSlot kept files per slot. Past that, what can hold
//   no key goes first (a link, a non-file, an empty or oversized file), then
//   the keys kept longest: each may still be valid on the TPM that made it,
//   which is why the cap is not lower, and each kept key costs every later
//   judgment of a dead path a restore (with eight, a first create took 33 TPM
//   commands).
// - Only when the path is missing or dead, and only after that is seen, the
//   kept files are tried, newest first. One that restores is put back at the
//   path (first writer wins) and its kept copy removed.
// - Else, when the caller makes keys here, a new key is made and stored only
//   where nothing is at the path (first writer wins). A host that loses that race syncs the directory and
//   returns the winner's key: every host gets the key the path holds.
// - Every change this makes is on disk before the key is returned.
// - A key at the path is used without any lock. Every change to the path is
//   made holding the directory's lock (Files::lockDir), on a judgment made
//   under it, so that no host moves aside a key another has just stored.
//   Where the file system has no locks, or the lock is not had within
//   Files::lockDir's bound, the identity checks still keep every key, but
//   hosts racing on one dead file may seal with different keys.
// The directory must exist (Files::makeDirs first). A new key file has mode
// 0600 from the moment it exists.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "files.h"

namespace qseal {

inline constexpr std::size_t kKeptPerSlot = 8;
inline constexpr std::string_view kKeptInfix = ".kept-";

// The two things a slot asks of its kind of key. Both keep the key they get
// (the caller's closure holds it) and return its wrapped bytes.
struct SlotKeys {
  // True when `bytes` restore a key here; false when they never will here.
  // Throws when the key store failed just now.
  std::function<bool(std::string_view bytes)> restore;
  // Makes a new key and returns its wrapped bytes. Throws on failure. Empty
  // where the slot is only looked into: nothing is made.
  std::function<std::string()> make;
};

// How the key at the path came to be there; `empty` when none restores and
// the caller makes none.
enum class SlotResult { found, putBack, made, empty };

// Fills the slot at path as the contract above says: when this returns, the
// last key `keys` restored or made is the one at path. `limit` is the largest
// file that can hold a key. Throws std::system_error for the file system
// (EAGAIN when other hosts kept changing the path), and whatever `keys`
// throws.
SlotResult openKeySlot(Files& files, const std::string& path, std::size_t limit, const SlotKeys& keys);

// Whether a directory entry's name is a kept copy of the slot named
// `slotName` (the slot's file name, `<name>.key`).
bool isKeptName(std::string_view name, std::string_view slotName);

// The typed form: Restore(bytes) gives a std::unique_ptr<Key>, null for
// "never"; Make() gives a std::unique_ptr<Key>, or `make` is nullptr to only
// look (null when no key restores); Wrapped(const Key&) its bytes. `result`,
// when given, tells how the key came to be at the path.
template <typename Key, typename Restore, typename Make, typename Wrapped>
std::unique_ptr<Key> keyInSlot(Files& files, const std::string& path, std::size_t limit, Restore restore,
                               Make make, Wrapped wrapped, SlotResult* result = nullptr) {
  std::unique_ptr<Key> key;
  SlotKeys keys{[&](std::string_view bytes) {
                  key = restore(bytes);
                  return key != nullptr;
                },
                {}};
  if constexpr (!std::is_null_pointer_v<Make>)
    keys.make = [&] {
      key = make();
      return wrapped(*key);
    };
  const SlotResult got = openKeySlot(files, path, limit, keys);
  if (got == SlotResult::empty) key.reset();
  if (result) *result = got;
  return key;
}

}  // namespace qseal
