/*
 * Thin wrappers over single ESAPI calls that return the TPM's response code unchanged for the
 * caller to judge, and free what ESAPI allocated on success and failure alike.
 */
#include "support/esys_direct.h"

namespace qseal::testing {

TSS2_RC createOwnerPrimary(ESYS_CONTEXT* e, const TPM2B_PUBLIC& tmpl, ESYS_TR& handle,
                           const TPM2B_SENSITIVE_CREATE& sensitive) {
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  TPM2B_PUBLIC* pub = nullptr;
  TPM2B_CREATION_DATA* data = nullptr;
  TPM2B_DIGEST* hash = nullptr;
  TPMT_TK_CREATION* ticket = nullptr;
  const TSS2_RC rc = Esys_CreatePrimary(e, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                        &tmpl, &outside, &pcrs, &handle, &pub, &data, &hash, &ticket);
  // The pointers start as null and freeing null does nothing, so this line also holds after a call
  // that produced no outputs.
  Esys_Free(pub), Esys_Free(data), Esys_Free(hash), Esys_Free(ticket);
  return rc;
}

TSS2_RC transientObjects(ESYS_CONTEXT* e, std::vector<TPM2_HANDLE>& handles) {
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  const TSS2_RC rc = Esys_GetCapability(e, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                        TPM2_TRANSIENT_FIRST, TPM2_MAX_CAP_HANDLES, &more, &data);
  // Cleared before the code is checked, so a failed query leaves an empty list and not the handles
  // of an earlier one.
  handles.clear();
  if (rc == TSS2_RC_SUCCESS)
    handles.assign(data->data.handles.handle, data->data.handles.handle + data->data.handles.count);
  Esys_Free(data);
  return rc;
}

}  // namespace qseal::testing
