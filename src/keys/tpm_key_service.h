// The product's key store: a TPM 2.0 reached through tpm2-tss. This header is
// free of TSS types so that the rest of the host never sees them.
#pragma once

#include <memory>
#include <string>

#include "keys/key_service.h"

namespace qseal {

// QUORVEL_SEAL_TCTI when set and not empty, else "device:/dev/tpmrm0". Never
// empty: an empty configuration would let the TCTI loader fall back to a
// simulator port that any local user could listen on.
std::string tctiFromEnvironment();

// Opens nothing until a key operation or an availability query needs the TPM.
std::shared_ptr<KeyService> makeTpmKeyService(std::string tcti);

}  // namespace qseal
