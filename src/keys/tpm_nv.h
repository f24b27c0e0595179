// What the TPM says of itself and keeps in its NV memory: the handles it
// holds in a range, its manufacturer and NV buffer size, and the content of
// an NV index (where endorsement key certificates are kept).
#pragma once

#include <tss2/tss2_esys.h>

#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "keys/tpm_chip.h"

namespace qseal {

// The handles the TPM holds from `first` to `last`. Throws KeyServiceError.
std::vector<TPM2_HANDLE> handlesIn(Chip& chip, TPM2_HANDLE first, TPM2_HANDLE last);

struct TpmProperties {
  std::string manufacturer;  // four characters, non-text as spaces
  UINT16 nvChunk;            // the most one NV_Read is sure to return
};
// Throws KeyServiceError.
TpmProperties tpmProperties(Chip& chip);
// What a TPM that does not say is sure to take in one NV_Read.
constexpr UINT16 kDefaultNvChunk = 768;

// The index's content, read with its own empty password, else the owner's;
// nothing when there is no such index or neither may read it. Throws
// KeyServiceError when the link breaks.
std::optional<Bytes> readNv(Chip& chip, TPM2_HANDLE index, UINT16 chunk);

}  // namespace qseal
