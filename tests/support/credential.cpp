/*
 * Plays the relying party in credential activation: it draws a random secret, has its own TPM wrap
 * it for an endorsement key and an AK name, and hands back the secret with both wrapped parts as
 * base64url. The ESAPI context runs on top of the TCTI context, so they are opened in that order
 * and closed in reverse.
 */
#include "support/credential.h"

#include <openssl/rand.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <cstring>
#include <stdexcept>

#include "support/es256.h"

namespace qseal::testing {
namespace {

using Blob = std::vector<unsigned char>;

std::string b64(const Blob& b) { return b64urlEncodeIndependently(b.data(), b.size()); }

}  // namespace

Challenge makeCredential(const std::string& tcti, const Blob& ekPublic, const Blob& akName) {
  Challenge out;
  out.secret.resize(32);
  RAND_bytes(out.secret.data(), 32);
  TSS2_TCTI_CONTEXT* t = nullptr;
  ESYS_CONTEXT* e = nullptr;
  if (Tss2_TctiLdr_Initialize(tcti.c_str(), &t) != 0 || Esys_Initialize(&e, t, nullptr) != 0)
    throw std::runtime_error("relying party's TPM");
  TPM2B_PUBLIC pub{};
  size_t used = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(ekPublic.data(), ekPublic.size(), &used, &pub) != 0)
    throw std::runtime_error("EK public");
  ESYS_TR handle = ESYS_TR_NONE;
  if (Esys_LoadExternal(e, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr, &pub, ESYS_TR_RH_NULL, &handle) != 0)
    throw std::runtime_error("LoadExternal");
  TPM2B_DIGEST credential{};
  credential.size = 32;
  std::memcpy(credential.buffer, out.secret.data(), 32);
  TPM2B_NAME name{};
  name.size = static_cast<UINT16>(akName.size());
  std::memcpy(name.name, akName.data(), akName.size());
  TPM2B_ID_OBJECT* blob = nullptr;
  TPM2B_ENCRYPTED_SECRET* secret = nullptr;
  const TSS2_RC rc = Esys_MakeCredential(e, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &credential, &name,
                                         &blob, &secret);
  // Flushed before rc is looked at, so the loaded key does not stay in the TPM when MakeCredential
  // fails.
  Esys_FlushContext(e, handle);
  if (rc != 0) throw std::runtime_error("MakeCredential");
  // The in-memory structs are at least as large as their marshalled form, so they serve as an
  // upper bound; each buffer is then cut to the byte count that marshalling reports.
  Blob b(sizeof *blob), s(sizeof *secret);
  used = 0;
  Tss2_MU_TPM2B_ID_OBJECT_Marshal(blob, b.data(), b.size(), &used);
  b.resize(used);
  used = 0;
  Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal(secret, s.data(), s.size(), &used);
  s.resize(used);
  Esys_Free(blob);
  Esys_Free(secret);
  Esys_Finalize(&e);
  Tss2_TctiLdr_Finalize(&t);
  out.credentialBlob = b64(b);
  out.encryptedSecret = b64(s);
  return out;
}

}  // namespace qseal::testing
