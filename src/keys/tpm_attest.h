// Key attestation on the TPM: the per-site attestation key (a restricted
// child of our primary), TPM2_Certify of the host's keys by it, credential
// activation with the endorsement key (keys/tpm_ek.h), and the endorsement
// key with its certificates for enrolment.
#pragma once

#include <tss2/tss2_esys.h>

#include <memory>

#include "keys/attestor.h"
#include "keys/tpm_chip.h"

namespace qseal {

// The attestor of the TPM key service on `chip`: it certifies that
// service's keys, and only those.
std::unique_ptr<Attestor> makeTpmAttestor(std::shared_ptr<Chip> chip);

// A new child of our primary from `tmpl`, made as every key of the host is
// made. Throws KeyServiceError.
struct CreatedKey {
  TPM2B_PUBLIC pub;
  TPM2B_PRIVATE priv;
};
CreatedKey createChild(Chip& chip, const TPM2B_PUBLIC& tmpl);

}  // namespace qseal
