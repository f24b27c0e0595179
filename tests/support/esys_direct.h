// Objects handled straight through ESAPI, as another program on the same TPM
// (systemd, tpm2-tools) would handle them, past the host's Chip.
#pragma once

#include <tss2/tss2_esys.h>

#include <vector>

namespace qseal::testing {

// CreatePrimary of `tmpl` under the owner hierarchy, with `sensitive` (an
// empty authValue unless given); every output but the handle is freed.
TSS2_RC createOwnerPrimary(ESYS_CONTEXT* e, const TPM2B_PUBLIC& tmpl, ESYS_TR& handle,
                           const TPM2B_SENSITIVE_CREATE& sensitive = {});

// The TPM handles of every transient object in the TPM, whoever loaded it.
TSS2_RC transientObjects(ESYS_CONTEXT* e, std::vector<TPM2_HANDLE>& handles);

}  // namespace qseal::testing
