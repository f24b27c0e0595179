// The saved context of a TPM object in the file format of tpm2-tools (magic,
// version, hierarchy, saved handle, sequence, TPM2B context blob; all
// big-endian), so that tpm2_readpublic -c can read what the host keeps.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <optional>

#include "keys/key_service.h"

namespace qseal {

Bytes encodeContextFile(const TPMS_CONTEXT& context);

// Nothing unless the bytes are exactly one such file: the right magic and
// version, and a blob that fills the rest. `bytes` is untrusted input, and
// what decodes is still only a claim that the TPM must judge.
std::optional<TPMS_CONTEXT> decodeContextFile(const Bytes& bytes);

}  // namespace qseal
