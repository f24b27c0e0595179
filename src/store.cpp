#include "store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <system_error>

#include "bytes.h"
#include "codec.h"
#include "crypto.h"
#include "key_slot.h"
#include "patterns.h"

namespace qseal {
namespace {

constexpr std::size_t kMaxOrigins = 8;
constexpr std::size_t kKeepPerSite = 32;
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::int64_t systemMilliseconds() {
  using namespace std::chrono;
  // duration_cast truncates toward zero, before the epoch as after it.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool ownedBy(const SessionKey& record, const std::string& site) {
  return !record.origins.empty() && record.origins.front() == site;
}

// A record without a maker was made before makers were recorded, or by a
// host no caller was named to: any caller may use it, as before.
bool usableBy(const SessionKey& record, const std::string& caller) {
  return record.maker.empty() || caller.empty() || record.maker == caller;
}

// Every read failure but a passing one says no record is there for this kid.
// A denied read is one of them, unlike for a computer key: reporting a record
// unknown loses nothing, since its file stays as it is, while a computer key
// judged unusable would be moved aside and the site would get a new identity.
bool noRecordThere(const std::system_error& e) { return verdictOf(e) != FileVerdict::passing; }

}  // namespace

std::string_view code(SealError error) {
  switch (error) {
    case SealError::noChip: return "no_chip";
    case SealError::badOrigin: return "bad_origin";
    case SealError::unknownKey: return "unknown_key";
    case SealError::storeFailed: return "store_failed";
    case SealError::badNonce: return "bad_nonce";
    case SealError::badCredential: return "bad_credential";
    case SealError::noEndorsement: return "no_endorsement";
    case SealError::enrollNotAllowed: return "enroll_not_allowed";
  }
  return "store_failed";
}

SealStore::SealStore(std::string root, std::shared_ptr<KeyService> keys, Files& files, std::string caller)
    : root_(std::move(root)), keys_(std::move(keys)), files_(files), caller_(std::move(caller)) {}

std::string SealStore::keysDir() const { return root_ + "/keys"; }
std::string SealStore::computerDir() const { return root_ + "/computer"; }

std::string SealStore::attestDir() const { return root_ + "/attest"; }

// Where a site's key of one purpose lives: its slot in `dir` (key_slot.h).
std::string SealStore::slotPath(const std::string& dir, std::string_view site) {
  return dir + "/" + Codec::toB64url(sha256(bytesOf(site))) + ".key";
}

std::string SealStore::attestationKeyPath(std::string_view site) const { return slotPath(attestDir(), site); }
std::string SealStore::computerKeyPath(std::string_view site) const { return slotPath(computerDir(), site); }

Attestor& SealStore::attestor() {
  Attestor* attestor = keys_->attestor();
  if (attestor == nullptr) throw SealError::noEndorsement;
  return *attestor;
}

std::unique_ptr<AttestationKey> SealStore::attestationKey(const std::string& site, bool make) {
  requireSite(site);
  Attestor& attestor = this->attestor();
  // Only loaded, never made, for a credential: no one can have made a
  // credential for a key that is not there.
  if (!make && (root_.empty() || !files_.exists(attestDir()))) return nullptr;
  prepare(attestDir());
  auto restore = [&](std::string_view bytes) { return attestor.restoreAttestationKey(bytesOf(bytes)); };
  auto wrapped = [](const AttestationKey& made) { return std::string(textOf(made.wrapped())); };
  const std::string path = attestationKeyPath(site);
  std::unique_ptr<AttestationKey> key;
  try {
    key = make ? keyInSlot<AttestationKey>(files_, path, kKeyFileLimit, restore,
                                           [&] { return attestor.makeAttestationKey(); }, wrapped)
               : keyInSlot<AttestationKey>(files_, path, kKeyFileLimit, restore, nullptr, wrapped);
  } catch (const NoEndorsement&) {
    throw SealError::noEndorsement;
  }
  // A killed host's temporaries go here as in the other directories.
  removeStaleTemporaries(files_, attestDir());
  return key;
}

std::string SealStore::recordPath(std::string_view kid) const {
  return keysDir() + "/" + std::string(kid) + ".json";
}

void SealStore::prepare(const std::string& slots) {
  // Without a home there is no place for keys; "/keys" must never stand in.
  if (root_.empty()) throw std::system_error(ENOENT, std::generic_category(), "no store root");
  for (const std::string& dir : {root_, keysDir()}) files_.makeDirs(dir, kDirMode);
  if (!slots.empty()) files_.makeDirs(slots, kDirMode);
}

void SealStore::requireReady() {
  switch (keys_->availability()) {
    case Availability::none: throw SealError::noChip;
    case Availability::busy: throw KeyServiceError("key store busy");
    case Availability::ready: return;
  }
}

void SealStore::requireSite(const std::string& site) {
  requireReady();
  if (!isOrigin(site)) throw SealError::badOrigin;
}

LoadedKey SealStore::create(const std::vector<std::string>& origins) {
  requireReady();
  if (origins.empty() || origins.size() > kMaxOrigins) throw SealError::badOrigin;
  for (const std::string& origin : origins)
    if (!isOrigin(origin)) throw SealError::badOrigin;
  prepare();

  std::unique_ptr<SigningKey> key = keys_->makeKey(deviceOnlyAccess());
  SessionKey record;
  record.kid = Codec::randomId(16);
  record.origins = origins;
  record.created = systemMilliseconds();
  record.blob = Codec::toBase64(key->wrapped());
  record.maker = caller_;

  const std::string path = recordPath(record.kid);
  files_.writeAtomic(path, encodeRecord(record), kFileMode);
  prune(origins.front(), path);
  removeStaleTemporaries(files_, computerDir());
  return LoadedKey{std::move(record), std::move(key)};
}

LoadedKey SealStore::load(const std::string& kid, const std::string& site) {
  // The kid becomes a file name: nothing is read before it is known safe.
  if (!isKid(kid) || root_.empty()) throw SealError::unknownKey;
  std::string text;
  try {
    text = files_.readFile(recordPath(kid), kRecordLimit);
  } catch (const std::system_error& e) {
    if (noRecordThere(e)) throw SealError::unknownKey;
    throw;
  }
  std::optional<SessionKey> record = decodeRecord(text);
  if (!record || !ownedBy(*record, site) || !usableBy(*record, caller_)) throw SealError::unknownKey;
  const std::optional<Bytes> wrapped = Codec::fromBase64(record->blob);
  if (!wrapped) throw SealError::unknownKey;
  std::unique_ptr<SigningKey> key;
  try {
    key = keys_->restore(*wrapped);
  } catch (const KeyServiceError&) {
    // A store used without its TPM: the key is unknown here, and its record
    // stays for the TPM's return. A TPM that answered in this request keeps
    // that answer, so a fault of a present TPM stays a fault.
    if (keys_->availability() == Availability::none) throw SealError::unknownKey;
    throw;
  }
  if (!key) throw SealError::unknownKey;
  return LoadedKey{std::move(*record), std::move(key)};
}

void SealStore::forget(const std::string& kid, const std::string& site) {
  load(kid, site);
  try {
    files_.remove(recordPath(kid));
  } catch (const std::system_error& e) {
    // Read a moment ago, gone now: another host has just forgotten it, and
    // the answer is the one a forget a moment later would get.
    if (e.code() == std::errc::no_such_file_or_directory) throw SealError::unknownKey;
    throw;
  }
  // An answered forget must not come back after a power cut.
  files_.syncDir(keysDir());
}

std::unique_ptr<SigningKey> SealStore::computerKey(const std::string& site) {
  requireSite(site);
  prepare(computerDir());
  return keyInSlot<SigningKey>(
      files_, computerKeyPath(site), kKeyFileLimit, [&](std::string_view bytes) { return keys_->restore(bytesOf(bytes)); },
      [&] { return keys_->makeKey(deviceOnlyAccess()); },
      [](const SigningKey& made) { return std::string(textOf(made.wrapped())); });
}

void SealStore::prune(const std::string& site, const std::string& keep) {
  struct Candidate {
    std::string path;
    std::int64_t created;
  };
  const std::string dir = keysDir();
  std::vector<std::string> entries;
  try {
    entries = files_.list(dir);
  } catch (...) {
    return;
  }

  std::vector<Candidate> candidates;
  bool keepFound = false;
  std::string path = dir + "/";
  const std::size_t prefix = path.size();
  for (const std::string& name : entries) {
    path.resize(prefix);
    path += name;
    // A writer's temporary is never a record, even when complete: a killed
    // host's leftover must not take one of the site's places.
    if (isTemporaryName(name)) {
      removeIfStaleTemporary(files_, path);
      continue;
    }
    std::optional<SessionKey> record;
    try {
      // A directory, link, FIFO or device is refused by the read itself.
      record = decodeRecord(files_.readFile(path, kRecordLimit));
    } catch (...) {
      continue;
    }
    // One caller's keys never take another's places.
    if (!record || !ownedBy(*record, site) || record->maker != caller_) continue;
    keepFound = keepFound || path == keep;
    candidates.push_back({path, record->created});
  }
  if (candidates.size() <= kKeepPerSite) return;

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.created > b.created; });
  // The record just written always stays, even when the clock has gone back
  // and older-looking ones outnumber it: create must not answer with a kid
  // whose record it has removed. The other places go to the newest others.
  const std::size_t othersKept = keepFound ? kKeepPerSite - 1 : kKeepPerSite;
  std::size_t kept = 0;
  for (const Candidate& candidate : candidates) {
    if (candidate.path == keep) continue;
    if (kept < othersKept) {
      ++kept;
      continue;
    }
    try {
      files_.remove(candidate.path);
    } catch (...) {
      // Left for a later pruning.
    }
  }
}

}  // namespace qseal
