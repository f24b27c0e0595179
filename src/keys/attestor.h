// Key attestation as the rest of the host sees it: per-site attestation keys
// that certify the store's keys, and the endorsement key that a credential is
// made for. A key store that cannot attest has no attestor at all.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.h"
#include "keys/key_service.h"

namespace qseal {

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
  // `subject` must come from the key service this attestor belongs to
  // (KeyServiceError otherwise). `qualifier` goes into the statement
  // unchanged. Throws KeyServiceError.
  virtual Certification certify(SigningKey& subject, std::span<const std::uint8_t> qualifier) = 0;
  // The secret of a credential made for this key and the endorsement key of
  // `kind`. Throws CredentialRefused, NoEndorsement or KeyServiceError.
  virtual Bytes activate(EkKind kind, const Bytes& credentialBlob, const Bytes& encryptedSecret) = 0;
};

class Attestor {
 public:
  virtual ~Attestor() = default;
  // Throws NoEndorsement (the store makes no attestation key as it stands)
  // or KeyServiceError.
  virtual std::unique_ptr<AttestationKey> makeAttestationKey() = 0;
  // As KeyService::restore, for an attestation key's wrapped bytes.
  virtual std::unique_ptr<AttestationKey> restoreAttestationKey(std::span<const std::uint8_t> wrapped) = 0;
  // The endorsement key of `kind` and its certificates. Throws NoEndorsement
  // or KeyServiceError.
  virtual Endorsement endorsement(EkKind kind) = 0;
};

}  // namespace qseal
