// An attestor in software, on OpenSSL, for tests, beside the software key
// service: its answers take the TPM's own forms (TPM2B_PUBLIC, TPMS_ATTEST
// signed ES256, credentials as TPM2_MakeCredential makes them for an ECC
// endorsement key), so that whatever checks the TPM's answers checks these.
// It proves nothing about any hardware: every key is in this process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "keys/attestor.h"
#include "keys/soft_key_service.h"

namespace qseal {

class SoftAttestor final : public Attestor {
 public:
  // Attests the keys of SoftKeyService(secret). Attestors on the same
  // secret restore each other's attestation keys and have one endorsement
  // key, a P-256 key of the TCG's low-range ECC template (no RSA one, no
  // certificate), as two processes on one chip do.
  explicit SoftAttestor(const std::array<std::uint8_t, 32>& secret);

  std::unique_ptr<AttestationKey> makeAttestationKey() override;
  std::unique_ptr<AttestationKey> restoreAttestationKey(std::span<const std::uint8_t> wrapped) override;
  Endorsement endorsement(EkKind kind) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qseal
