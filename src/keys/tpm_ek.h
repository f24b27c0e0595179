// The endorsement key: the TCG's templates and the NV slots that certify
// them, and the finding of the key a certificate names, persistent or made.
#pragma once

#include <tss2/tss2_esys.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bytes.h"
#include "keys/attestor.h"
#include "keys/tpm_chip.h"

namespace qseal {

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

// The endorsement key, where it is and how it is used. The handle is flushed
// (a key made here) or closed (a persistent one) when the Ek goes.
struct Ek {
  std::unique_ptr<TpmHandle> handle;
  TPMT_PUBLIC pub{};
  std::optional<Bytes> certificate;
  std::vector<Bytes> chain;
  std::string manufacturer;
};

// The endorsement key of `kind` that its certificate names, found among the
// persistent keys or made, compared with the certificate either way; the
// certificate's index decides the template. For enrolment the certificate,
// the chain beside it and the manufacturer are read too; to activate they
// are not: the key of that template is the one enrolment named. Without any
// certificate, the key of the kind's preferred template. Throws
// NoEndorsement or KeyServiceError.
Ek findEk(Chip& chip, EkKind kind, bool forEnrol);

}  // namespace qseal
