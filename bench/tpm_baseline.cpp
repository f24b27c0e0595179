// Baseline for the TPM benchmark: the TPM work of one host process and
// nothing else, built and linked like the host (seal_core, the same
// libraries and runtime), so that the difference is the host's own work.
//   tpm-baseline hello TCTI             open the TCTI, send one GetRandom
//   tpm-baseline sign TCTI CTX KEY      open it, load the saved parent
//                                       context, load the key file, sign,
//                                       flush both
// Exit status 0 on success.
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "crypto.h"
#include "keys/tpm_key_file.h"
#include "raw_tpm.h"

namespace {

std::vector<std::uint8_t> readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t big(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

int sign(ESYS_CONTEXT* esys, const char* ctxPath, const char* keyPath) {
  const auto ctx = readAll(ctxPath);  // tpm2-tools context file
  if (ctx.size() < 26) return 2;
  TPMS_CONTEXT context{};
  context.hierarchy = static_cast<TPMI_RH_HIERARCHY>(big(&ctx[8], 4));
  context.savedHandle = static_cast<TPMI_DH_SAVED>(big(&ctx[12], 4));
  context.sequence = big(&ctx[16], 8);
  context.contextBlob.size = static_cast<UINT16>(big(&ctx[24], 2));
  if (ctx.size() != 26u + context.contextBlob.size) return 2;
  std::memcpy(context.contextBlob.buffer, &ctx[26], context.contextBlob.size);
  ESYS_TR parent = ESYS_TR_NONE, key = ESYS_TR_NONE;
  if (Esys_ContextLoad(esys, &context, &parent) != TSS2_RC_SUCCESS) return 3;
  auto file = qseal::parseTpmKeyFile(readAll(keyPath));
  if (!file) return 4;
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
  std::size_t at = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(file->publicArea.data(), file->publicArea.size(), &at, &pub)) return 4;
  at = 0;
  if (Tss2_MU_TPM2B_PRIVATE_Unmarshal(file->privateArea.data(), file->privateArea.size(), &at, &priv)) return 4;
  int status = 5;
  if (Esys_Load(esys, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &key) == TSS2_RC_SUCCESS) {
    const std::string message = "baseline";
    const qseal::Digest d = qseal::sha256({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
    if (qseal::bench::rawSign(esys, key, d.data()) == TSS2_RC_SUCCESS) status = 0;
    Esys_FlushContext(esys, key);
  }
  Esys_FlushContext(esys, parent);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  setenv("TSS2_LOG", "all+none", 1);
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  if (Tss2_TctiLdr_Initialize(argv[2], &tcti) != TSS2_RC_SUCCESS) return 1;
  if (Esys_Initialize(&esys, tcti, nullptr) != TSS2_RC_SUCCESS) return 1;
  int status = 64;
  if (std::strcmp(argv[1], "hello") == 0) {
    TPM2B_DIGEST* random = nullptr;
    status = Esys_GetRandom(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 1, &random) == TSS2_RC_SUCCESS ? 0 : 1;
    Esys_Free(random);
  } else if (std::strcmp(argv[1], "sign") == 0 && argc == 5) {
    status = sign(esys, argv[3], argv[4]);
  }
  Esys_Finalize(&esys);
  Tss2_TctiLdr_Finalize(&tcti);
  return status;
}
