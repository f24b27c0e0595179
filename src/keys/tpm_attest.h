// Key attestation on the TPM: the per-site attestation key (a restricted
// child of our primary), TPM2_Certify of the host's keys by it, and the
// endorsement key with its certificate, which only credential activation uses.
#pragma once

#include <tss2/tss2_esys.h>

#include <memory>
#include <span>

#include "keys/key_service.h"
#include "keys/tpm_chip.h"

namespace qseal {

// A key of the TPM service as certify sees it.
class TpmSubject {
 public:
  virtual ~TpmSubject() = default;
  virtual const TPM2B_PUBLIC& publicArea() const = 0;
  // Loads the key as the Chip's resident key. False when the TPM refuses its
  // bytes for good; throws KeyServiceError.
  virtual bool loadResident() = 0;
  virtual const Bytes& wrappedBytes() const = 0;
};

// A new child of our primary from `tmpl`, made as every key of the host is
// made. Throws KeyServiceError.
struct CreatedKey {
  TPM2B_PUBLIC pub;
  TPM2B_PRIVATE priv;
};
CreatedKey createChild(Chip& chip, const TPM2B_PUBLIC& tmpl);

// Throws KeyServiceError.
std::unique_ptr<AttestationKey> makeTpmAttestationKey(const std::shared_ptr<Chip>& chip);
// Null when the bytes will never restore an attestation key here: not our
// template, or refused by our own primary. The key is held (loaded) after it.
std::unique_ptr<AttestationKey> restoreTpmAttestationKey(const std::shared_ptr<Chip>& chip,
                                                         std::span<const std::uint8_t> wrapped);
// Throws NoEndorsement or KeyServiceError.
Endorsement tpmEndorsement(Chip& chip, EkKind kind);

// The NV indices where endorsement key certificates are kept, in the order
// this host prefers them for a kind; each with the template it certifies.
struct EkSlot {
  TPM2_HANDLE index;
  bool ecc;
  bool lowRange;  // userWithAuth clear: used through PolicySecret(endorsement)
};
std::span<const EkSlot> ekSlots();
// The template of the endorsement key certified at `slot`, with an empty
// unique (the low range's zero-filled unique for CreatePrimary).
TPM2B_PUBLIC ekTemplate(const EkSlot& slot);

}  // namespace qseal
