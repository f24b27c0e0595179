// The file of a site's attestation key, kept by the rules of a key that
// names a site's identity: judged dead only by the key service's own verdict,
// moved aside and never overwritten, kept-aside keys tried before a new one
// is made, and of several hosts storing a first key the first one wins.
#pragma once

#include <memory>
#include <string>

#include "files.h"
#include "keys/key_service.h"

namespace qseal {

// Up to this many moved-aside keys per site; past it the oldest goes.
inline constexpr int kKeptAsidePerSite = 8;

// The key stored at `path` (a ".key" file in `dir`, which must exist). When
// none is there or its bytes will never restore: a kept-aside one that
// restores, put back; else, with `make`, a new one, stored only where nothing
// is; without `make`, null. Throws KeyServiceError, NoEndorsement, or the
// platform's error (a directory or other non-file at `path` among them).
std::unique_ptr<AttestationKey> attestationKeyAt(Files& files, KeyService& keys, const std::string& dir,
                                                 const std::string& path, bool make);

// Names `path` takes when moved aside: "<base>.kept-<time>-<random>" (time
// in nanoseconds since the epoch), never
// ending in ".key" and never a temporary's.
std::string keptAsideName(const std::string& path, long long time, const std::string& random);
bool isKeptAsideOf(const std::string& keyName, const std::string& entry);

// Makes dir (0700) and its missing parents, and syncs each made one's parent
// so that a power cut does not lose what was answered. Throws the platform's error.
void makeDirsDurably(Files& files, const std::string& dir);

}  // namespace qseal
