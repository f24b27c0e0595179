// The raw TPM work that the benchmarks measure the host against.
#pragma once

#include <tss2/tss2_esys.h>

#include <cstring>

namespace qseal::bench {

// One ES256 TPM2_Sign of a 32-byte digest with a loaded key, ticket null;
// r then s into rs64 when given.
inline TSS2_RC rawSign(ESYS_CONTEXT* esys, ESYS_TR key, const unsigned char* digest32, unsigned char* rs64 = nullptr) {
  TPM2B_DIGEST digest{};
  digest.size = 32;
  std::memcpy(digest.buffer, digest32, 32);
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_ECDSA;
  scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  TPMT_TK_HASHCHECK ticket{};
  ticket.tag = TPM2_ST_HASHCHECK;
  ticket.hierarchy = TPM2_RH_NULL;
  TPMT_SIGNATURE* sig = nullptr;
  TSS2_RC rc = Esys_Sign(esys, key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &digest, &scheme, &ticket, &sig);
  if (rc == TSS2_RC_SUCCESS && rs64 != nullptr) {
    const TPM2B_ECC_PARAMETER& r = sig->signature.ecdsa.signatureR;
    const TPM2B_ECC_PARAMETER& s = sig->signature.ecdsa.signatureS;
    if (r.size > 32 || s.size > 32) {
      rc = TSS2_BASE_RC_GENERAL_FAILURE;
    } else {
      std::memset(rs64, 0, 64);
      std::memcpy(rs64 + 32 - r.size, r.buffer, r.size);
      std::memcpy(rs64 + 64 - s.size, s.buffer, s.size);
    }
  }
  Esys_Free(sig);
  return rc;
}

}  // namespace qseal::bench
