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

}  // namespace qseal
