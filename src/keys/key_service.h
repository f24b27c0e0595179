// The hardware key store as the rest of the host sees it: P-256 signing keys
// whose private halves never leave the store, handed out only in wrapped form.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

#include "bytes.h"

namespace qseal {

using PublicPoint = std::array<std::uint8_t, 65>;   // X9.63 uncompressed: 0x04, X, Y
using RawSignature = std::array<std::uint8_t, 64>;  // ES256: r then s, 32 bytes each, big-endian

// The key store failed just now (unreachable, busy, reset); the same call may
// succeed later. Never used for bytes that will never restore a key.
class KeyServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The conditions under which a new key may be used. Every key this host makes
// is bound to this device and usable without user presence; a backend that
// cannot honour the conditions it is given refuses to make the key.
struct AccessControl {
  bool thisDeviceOnly = true;
  bool userPresence = false;
};

// A fresh access-control object, built before every key is made.
inline AccessControl deviceOnlyAccess() { return AccessControl{}; }

class SigningKey {
 public:
  virtual ~SigningKey() = default;
  // Opaque bytes that only the key store that made the key can restore.
  virtual Bytes wrapped() const = 0;
  virtual PublicPoint publicPoint() const = 0;
  // ECDSA P-256 over SHA-256 of message. Throws on any failure of the store.
  virtual RawSignature sign(std::span<const std::uint8_t> message) = 0;
};

// What one availability query found. "No TPM" covers a store that cannot
// be used at all, as much as one that is not there.
enum class Availability {
  none,   // nothing answers (no device or socket, no connection, silence
          // past the bound), or what answers says it can never make a key
          // as it stands (a TPM in failure mode, not started, disabled)
  busy,   // a store is there but failed this query (any other code, a
          // garbage or cut answer): a later one may pass
  ready,  // keys can be made now
};

class Attestor;

class KeyService {
 public:
  virtual ~KeyService() = default;
  // Asked afresh each time, except that within a request in which the store
  // has answered a command already (with anything, an error code included,
  // but a word that it cannot serve at all), that stands: ready, and no
  // command is sent. So after a key operation of the request threw
  // KeyServiceError, this tells a store that answered (present: the failure
  // was the store's "not now") from one that answered nothing, which is
  // asked afresh (none: the store is gone, as much as if it never was).
  // Never throws.
  virtual Availability availability() = 0;
  // A store is there, whether or not it serves this moment.
  bool present() { return availability() != Availability::none; }
  // Makes a new key inside the store. Throws on failure.
  virtual std::unique_ptr<SigningKey> makeKey(const AccessControl& access) = 0;
  // The key that `wrapped` came from. Null only when these bytes will never
  // restore a key here: refused before anything is sent (not a key file, not
  // a key this host makes), or refused by the store's own word on the bytes
  // (a TPM's refusal of a parameter, under a primary this process made).
  // Throws KeyServiceError for every other failure (a link, a busy or
  // unusable store, a refused authorization, a lost handle): the bytes may
  // restore later and must be kept. `wrapped` is untrusted input.
  virtual std::unique_ptr<SigningKey> restore(std::span<const std::uint8_t> wrapped) = 0;
  // The store's attestation provider, owned by the service and living as
  // long as it; null where the store cannot attest at all.
  virtual Attestor* attestor() { return nullptr; }
  // Bracket the calls that serve one request of the host. At the end a store
  // lets go of what it held only for that request; keys stay usable after
  // it. Calls outside a bracket each stand alone. Neither throws.
  virtual void beginRequest() {}
  virtual void endRequest() {}
};

}  // namespace qseal
