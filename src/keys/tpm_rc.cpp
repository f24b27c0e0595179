/*
 * Sorts return codes by their bits alone, keeping no state: the layer tells who speaks, and in a
 * format-one code further bits tell a parameter, a handle or a session. Tests that compare the
 * whole code match the TPM layer only. Those that mask the layer off first also take a resource
 * manager's word.
 */
#include "keys/tpm_rc.h"

#include <tss2/tss2_tpm2_types.h>

#include <cstdio>

#include "keys/key_service.h"

namespace qseal {
namespace {

TSS2_RC layerOf(TSS2_RC rc) { return rc & TSS2_RC_LAYER_MASK; }

}  // namespace

void tpmFault(const char* what, TSS2_RC rc) {
  char text[96];
  std::snprintf(text, sizeof text, "TPM %s failed: 0x%08x", what, static_cast<unsigned>(rc));
  throw KeyServiceError(text);
}

bool formatOne(TSS2_RC rc) { return rc != 0 && layerOf(rc) == TSS2_TPM_RC_LAYER && (rc & TPM2_RC_FMT1) != 0; }

bool aboutHandle(TSS2_RC rc) {
  if (!formatOne(rc) || (rc & TPM2_RC_P) != 0) return false;
  // The number field holds 1 to 7 for a handle, 8 to 15 for a session: 0x18B gives 1 and counts,
  // 0x98E gives 9 and does not.
  const TSS2_RC n = (rc & TPM2_RC_N_MASK) >> 8;
  return n >= 1 && n <= 7;
}

bool handleGone(TSS2_RC rc) {
  return aboutHandle(rc) || (rc >= TPM2_RC_REFERENCE_H0 && rc <= TPM2_RC_REFERENCE_H6);
}

bool linkBroken(TSS2_RC rc) {
  return rc != 0 && layerOf(rc) != TSS2_TPM_RC_LAYER && layerOf(rc) != TSS2_RESMGR_TPM_RC_LAYER;
}

bool tctiFailed(TSS2_RC rc) { return layerOf(rc) == TSS2_TCTI_RC_LAYER; }

bool aboutParameter(TSS2_RC rc) { return formatOne(rc) && (rc & TPM2_RC_P) != 0; }

bool authFailed(TSS2_RC rc) {
  // Format one without the parameter bit names a session when its number
  // has the high bit (8..15); handles are 1..7.
  if (formatOne(rc)) return (rc & TPM2_RC_P) == 0 && (rc & TPM2_RC_S) != 0;
  if (layerOf(rc) != TSS2_TPM_RC_LAYER && layerOf(rc) != TSS2_RESMGR_TPM_RC_LAYER) return false;
  const TSS2_RC base = rc & 0xFFFF;
  return base == TPM2_RC_AUTH_MISSING || base == TPM2_RC_AUTH_TYPE || base == TPM2_RC_AUTH_CONTEXT ||
         base == TPM2_RC_AUTH_UNAVAILABLE || base == TPM2_RC_LOCKOUT;
}

bool asksAgain(TSS2_RC rc) {
  if (layerOf(rc) != TSS2_TPM_RC_LAYER && layerOf(rc) != TSS2_RESMGR_TPM_RC_LAYER) return false;
  const TSS2_RC base = rc & 0xFFFF;
  return base == TPM2_RC_RETRY || base == TPM2_RC_YIELDED || base == TPM2_RC_TESTING;
}

bool passes(TSS2_RC rc) {
  const bool fromTpm = layerOf(rc) == TSS2_TPM_RC_LAYER || layerOf(rc) == TSS2_RESMGR_TPM_RC_LAYER;
  const TSS2_RC base = rc & 0xFFFF;
  // Format one is ruled out because its number field can look like the warning bits: 0x98E masks
  // to 0x900 just as 0x922 (RETRY) does. handleGone gets the code without its layer, so a resource
  // manager's reference warning is excluded too.
  return fromTpm && (base & TPM2_RC_FMT1) == 0 && (base & TPM2_RC_WARN) == TPM2_RC_WARN && !handleGone(base);
}

bool tpmUnusable(TSS2_RC rc) {
  return rc == TPM2_RC_FAILURE || rc == TPM2_RC_INITIALIZE || rc == TPM2_RC_DISABLED;
}

bool outOfObjectSlots(TSS2_RC rc) { return rc == TPM2_RC_OBJECT_MEMORY; }

bool endorsementRefused(TSS2_RC rc, unsigned which) {
  if (rc == 0 || linkBroken(rc)) return false;
  const TSS2_RC code = rc & ~TSS2_RC_LAYER_MASK;
  if (code == TPM2_RC_DISABLED) return true;
  // Masking with 7 folds session 9 onto handle 1: 0x98E passes for which = 1, and the S bit then
  // selects the authorization errors.
  if (!formatOne(rc) || (code & TPM2_RC_P) != 0 || ((code & TPM2_RC_N_MASK) >> 8 & 7) != which) return false;
  const TSS2_RC error = code & (TPM2_RC_FMT1 | 0x3F);
  if ((code & TPM2_RC_S) != 0)
    return error == TPM2_RC_BAD_AUTH || error == TPM2_RC_AUTH_FAIL || error == TPM2_RC_POLICY_FAIL ||
           error == TPM2_RC_AUTH_UNAVAILABLE;
  return error == TPM2_RC_HANDLE || error == TPM2_RC_HIERARCHY;
}

}  // namespace qseal
