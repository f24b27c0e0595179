// The raw TPM work that the benchmarks measure the host against.
#pragma once

#include <tss2/tss2_esys.h>

#include <cstring>

namespace qseal::bench {

// One ES256 TPM2_Sign of a 32-byte digest with a loaded key, ticket null.
inline TSS2_RC rawSign(ESYS_CONTEXT* esys, ESYS_TR key, const unsigned char* digest32) {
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
  const TSS2_RC rc = Esys_Sign(esys, key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &digest, &scheme, &ticket, &sig);
  Esys_Free(sig);
  return rc;
}

}  // namespace qseal::bench
