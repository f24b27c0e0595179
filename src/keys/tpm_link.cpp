#include "keys/tpm_link.h"

#include "keys/key_service.h"
#include "keys/tpm_rc.h"

namespace qseal {

TpmLink::TpmLink(const std::string& tcti, std::chrono::milliseconds answerLimit) : loader_(tcti, answerLimit) {}

ESYS_CONTEXT* TpmLink::esys() {
  if (esys_ != nullptr) return esys_;
  if (loader_.endpointMissing()) throw KeyServiceError("no TPM at " + loader_.endpoint());
  TSS2_RC rc = loader_.open(&tcti_);
  if (rc != TSS2_RC_SUCCESS) {
    tcti_ = nullptr;
    tpmFault("open", rc);
  }
  rc = Esys_Initialize(&esys_, tcti_, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    esys_ = nullptr;
    TctiLoader::close(&tcti_);
    tpmFault("open", rc);
  }
  ++connection_;
  return esys_;
}

void TpmLink::close() {
  if (esys_ != nullptr) Esys_Finalize(&esys_);
  TctiLoader::close(&tcti_);
  esys_ = nullptr;
  tcti_ = nullptr;
  answered_ = false;
}

void TpmLink::noteAnswer(TSS2_RC rc, bool inRequest) {
  if (inRequest && !linkBroken(rc) && !tpmUnusable(rc)) answered_ = true;
}

}  // namespace qseal
