#include "store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "codec.h"
#include "keys/crypto.h"
#include "patterns.h"

namespace qseal {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxOrigins = 8;
constexpr std::size_t kKeepPerSite = 32;
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view textOf(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::int64_t systemMilliseconds() {
  using namespace std::chrono;
  // duration_cast truncates toward zero, before the epoch as after it.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A JSON integer that fits in int64; the reader keeps every non-negative
// integer as unsigned, and anything with a fraction or exponent as a double.
std::optional<std::int64_t> int64Of(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

bool ownedBy(const SessionKey& record, const std::string& site) {
  return !record.origins.empty() && record.origins.front() == site;
}

}  // namespace

std::string_view code(SealError error) {
  switch (error) {
    case SealError::noChip: return "no_chip";
    case SealError::badOrigin: return "bad_origin";
    case SealError::unknownKey: return "unknown_key";
    case SealError::storeFailed: return "store_failed";
  }
  return "store_failed";
}

std::string encodeRecord(const SessionKey& record) {
  Json object = Json::object();
  object["kid"] = record.kid;
  object["origins"] = record.origins;
  object["created"] = record.created;
  object["blob"] = record.blob;
  return object.dump();
}

std::optional<SessionKey> decodeRecord(std::string_view text) {
  // The reader takes a zero byte for the end of its input and would accept
  // "{...}\0garbage". No JSON text holds a raw zero byte.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const Json object = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;  // a parse failure is "discarded", not an object

  const auto kid = object.find("kid");
  const auto origins = object.find("origins");
  const auto created = object.find("created");
  const auto blob = object.find("blob");
  const auto end = object.end();
  if (kid == end || origins == end || created == end || blob == end) return std::nullopt;
  if (!kid->is_string() || !blob->is_string() || !origins->is_array()) return std::nullopt;
  const std::optional<std::int64_t> millis = int64Of(*created);
  if (!millis) return std::nullopt;

  SessionKey record;
  record.kid = kid->get<std::string>();
  record.origins.reserve(origins->size());
  for (const Json& origin : *origins) {
    if (!origin.is_string()) return std::nullopt;
    record.origins.push_back(origin.get<std::string>());
  }
  record.created = *millis;
  record.blob = blob->get<std::string>();
  return record;
}

SealStore::SealStore(std::string root, std::shared_ptr<KeyService> keys, Files& files)
    : root_(std::move(root)), keys_(std::move(keys)), files_(files) {}

std::string SealStore::keysDir() const { return root_ + "/keys"; }
std::string SealStore::computerDir() const { return root_ + "/computer"; }

std::string SealStore::recordPath(std::string_view kid) const {
  return keysDir() + "/" + std::string(kid) + ".json";
}

std::string SealStore::computerKeyPath(std::string_view site) const {
  return computerDir() + "/" + Codec::toB64url(sha256(bytesOf(site))) + ".key";
}

void SealStore::prepare() {
  // Without a home there is no place for keys; "/keys" must never stand in.
  if (root_.empty()) throw std::system_error(ENOENT, std::generic_category(), "no store root");
  for (const std::string& dir : {root_, keysDir()})
    if (!files_.exists(dir)) files_.makeDirs(dir, kDirMode);
}

LoadedKey SealStore::create(const std::vector<std::string>& origins) {
  if (!keys_->available()) throw SealError::noChip;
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

  const std::string path = recordPath(record.kid);
  files_.writeAtomic(path, encodeRecord(record), kFileMode);
  files_.setMode(path, kFileMode);
  prune(origins.front(), path);
  return LoadedKey{std::move(record), std::move(key)};
}

LoadedKey SealStore::load(const std::string& kid, const std::string& site) {
  try {
    // The kid becomes a file name: nothing is read before it is known safe.
    if (!isKid(kid) || root_.empty()) throw SealError::unknownKey;
    std::optional<SessionKey> record = decodeRecord(files_.readFile(recordPath(kid)));
    if (!record || !ownedBy(*record, site)) throw SealError::unknownKey;
    const std::optional<Bytes> wrapped = Codec::fromBase64(record->blob);
    if (!wrapped) throw SealError::unknownKey;
    std::unique_ptr<SigningKey> key = keys_->restore(*wrapped);
    if (!key) throw SealError::unknownKey;
    return LoadedKey{std::move(*record), std::move(key)};
  } catch (...) {
    // A key that cannot be used now, for whatever reason, is no key.
    throw SealError::unknownKey;
  }
}

void SealStore::forget(const std::string& kid, const std::string& site) {
  load(kid, site);
  files_.remove(recordPath(kid));
}

std::unique_ptr<SigningKey> SealStore::computerKey(const std::string& site) {
  if (!keys_->available()) throw SealError::noChip;
  if (!isOrigin(site)) throw SealError::badOrigin;
  prepare();
  const std::string path = computerKeyPath(site);
  const std::string dir = computerDir();
  if (!files_.exists(dir)) files_.makeDirs(dir, kDirMode);

  std::optional<std::string> stored;
  try {
    stored = files_.readFile(path);
  } catch (const std::system_error&) {
    // Missing or unreadable: the site gets a new key below.
  }
  if (stored) {
    // A KeyServiceError passes on: a store that failed just now must not cost
    // the site its identity. Only bytes that will never restore are replaced.
    if (std::unique_ptr<SigningKey> key = keys_->restore(bytesOf(*stored))) return key;
  }

  std::unique_ptr<SigningKey> key = keys_->makeKey(deviceOnlyAccess());
  const Bytes wrapped = key->wrapped();
  files_.writeAtomic(path, textOf(wrapped), kFileMode);
  files_.setMode(path, kFileMode);
  return key;
}

void SealStore::prune(const std::string& site, const std::string& keep) {
  struct Candidate {
    std::string path;
    std::int64_t created;
  };
  const std::string dir = keysDir();
  std::vector<std::string> names;
  try {
    names = files_.list(dir);
  } catch (...) {
    return;
  }

  std::vector<Candidate> candidates;
  bool keepFound = false;
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    std::optional<SessionKey> record;
    try {
      record = decodeRecord(files_.readFile(path));
    } catch (...) {
      continue;
    }
    if (!record || !ownedBy(*record, site)) continue;
    keepFound = keepFound || path == keep;
    candidates.push_back({std::move(path), record->created});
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
