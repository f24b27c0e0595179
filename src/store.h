// The key store: session key records and per-site computer keys under one
// store root, with the keys themselves held by a KeyService.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files.h"
#include "keys/attestor.h"
#include "keys/key_service.h"
#include "record.h"

namespace qseal {

// Thrown as a value; the answer envelope turns it into its code.
enum class SealError { noChip, badOrigin, unknownKey, storeFailed, badNonce, badCredential, noEndorsement, enrollNotAllowed };

std::string_view code(SealError error);

struct LoadedKey {
  SessionKey record;
  std::unique_ptr<SigningKey> key;
};

class SealStore {
 public:
  // Only names the root; touches no file. `caller` is the name of the
  // extension this host serves (Caller::name), empty when no caller was named.
  // It is recorded as the maker of every key made here, and a key that names
  // another maker is unknown here. With no caller named every key is usable,
  // as ever: such a host was started by a test or a local program, which could
  // as well have named any caller.
  SealStore(std::string root, std::shared_ptr<KeyService> keys, Files& files = systemFiles(),
            std::string caller = {});

  // QUORVEL_SEAL_HOME when set and not empty (relative to the start
  // directory), else the user's data directory joined with "Quorvel/Seal".
  static std::string defaultRoot();
  // The same choice from given values (null for an unset variable), so that
  // it can be tested without touching the process environment. Empty when no
  // home directory is known: such a store holds nothing and makes nothing.
  static std::string chooseRoot(const char* sealHome, const char* xdgDataHome, const char* home,
                                std::string_view startDir);

  const std::string& root() const { return root_; }
  const std::string& caller() const { return caller_; }
  KeyService& keys() { return *keys_; }
  // The key store's attestor; noEndorsement when it cannot attest.
  Attestor& attestor();

  // Makes, records and prunes a new session key. Throws noChip, badOrigin or
  // the platform's error.
  LoadedKey create(const std::vector<std::string>& origins);
  // unknownKey when no record of the site is there for kid, when another
  // caller made it, when its bytes
  // will never restore, or when no TPM is there (the record stays). A read
  // failure that may pass and a fault of a present TPM pass on.
  LoadedKey load(const std::string& kid, const std::string& site);
  // Throws as load does, unknownKey also when another host removed the
  // record first, or the platform's error. On disk when it returns.
  void forget(const std::string& kid, const std::string& site);
  // The site's computer key, made on first use and never destroyed: the
  // slot rules of key_slot.h. Of several hosts making a site's first key at
  // once, the first to store it wins and every one returns that key. A file
  // whose bytes do not restore here is kept aside, and tried again before
  // any new key is made; one that cannot be read now throws, and stays.
  // Throws noChip, badOrigin, the platform's error, or KeyServiceError when
  // the key store failed just now.
  std::unique_ptr<SigningKey> computerKey(const std::string& site);

  // The site's attestation key, by the same rules as its computer key; made
  // (with root/attest) only when `make` is set, else null when there is none
  // that restores. Throws noChip, badOrigin, noEndorsement (a key store that
  // cannot attest), KeyServiceError or the platform's error.
  std::unique_ptr<AttestationKey> attestationKey(const std::string& site, bool make);

  // The first step of every operation that makes a key: noChip when no store
  // is there, KeyServiceError when one is there but does not serve now.
  void requireReady();

  std::string recordPath(std::string_view kid) const;
  // The slots of key_slot.h, one per site and purpose.
  std::string attestationKeyPath(std::string_view site) const;
  std::string computerKeyPath(std::string_view site) const;

 private:
  static std::string slotPath(const std::string& dir, std::string_view site);
  // Makes the root, root/keys and `slots` (when given) where missing (0700),
  // leaving what exists alone. Throws the platform's error, ENOENT when there
  // is no root at all.
  void prepare(const std::string& slots = {});
  // requireReady, then badOrigin unless site is an origin.
  void requireSite(const std::string& site);
  // Keeps the newest records of the site made by this caller (records with no
  // maker count as a maker of their own), and always `keep`; removes stale
  // temporaries, which never count. Never fails.
  void prune(const std::string& site, const std::string& keep);
  std::string keysDir() const;
  std::string computerDir() const;
  std::string attestDir() const;

  std::string root_;
  std::shared_ptr<KeyService> keys_;
  Files& files_;
  std::string caller_;
};

}  // namespace qseal
