// The hardware key store as the rest of the host sees it: P-256 signing keys
// whose private halves never leave the store, handed out only in wrapped form.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <stdexcept>
#include <vector>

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

// The store has no endorsement key that can be used (none of the kind asked
// for, its hierarchy switched off or under a password), or cannot make
// attestation keys at all.
class NoEndorsement : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store refused a credential as not made for this attestation key and
// endorsement key: it will never activate here.
class CredentialRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which endorsement key a request names: ECC when the store has one, else RSA.
enum class EkKind { preferred, ecc, rsa };

struct Endorsement {
  Bytes publicArea;          // the key's public area in the store's own form
  std::string manufacturer;  // the vendor's four-character ID, as the store gives it
  std::optional<Bytes> certificate;  // DER; none when the store holds none
  std::vector<Bytes> chain;          // DER certificates of issuers kept beside it
};

// A statement by an attestation key that the store holds `subject`.
struct Certification {
  Bytes publicArea;  // the subject's public area
  Bytes attest;      // the signed statement, as the store formed it
  RawSignature sig;  // ES256 over `attest`
};

// A restricted signing key, one per site, that signs only statements the
// store makes itself.
class AttestationKey {
 public:
  virtual ~AttestationKey() = default;
  virtual Bytes wrapped() const = 0;
  virtual Bytes publicArea() const = 0;
  // `subject` must come from the same service. `qualifier` goes into the
  // statement unchanged. Throws KeyServiceError.
  virtual Certification certify(SigningKey& subject, std::span<const std::uint8_t> qualifier) = 0;
  // The secret of a credential made for this key and the endorsement key of
  // `kind`. Throws CredentialRefused, NoEndorsement or KeyServiceError.
  virtual Bytes activate(EkKind kind, const Bytes& credentialBlob, const Bytes& encryptedSecret) = 0;
};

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
  // Bracket the calls that serve one request of the host. At the end a store
  // lets go of what it held only for that request; keys stay usable after
  // it. Calls outside a bracket each stand alone. Neither throws.
  // Whether this store can attest keys at all. When false, the three calls
  // below throw NoEndorsement.
  virtual bool attests() { return false; }
  virtual std::unique_ptr<AttestationKey> makeAttestationKey() { throw NoEndorsement("no attestation"); }
  // As restore, for an attestation key's wrapped bytes.
  virtual std::unique_ptr<AttestationKey> restoreAttestationKey(std::span<const std::uint8_t>) {
    throw NoEndorsement("no attestation");
  }
  // The endorsement key of `kind` and its certificates. Throws NoEndorsement
  // or KeyServiceError.
  virtual Endorsement endorsement(EkKind) { throw NoEndorsement("no attestation"); }
  virtual void beginRequest() {}
  virtual void endRequest() {}
};

}  // namespace qseal
