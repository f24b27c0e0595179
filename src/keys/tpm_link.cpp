#include "keys/tpm_link.h"

#include <utility>

#include "keys/key_service.h"
#include "keys/tpm_objects.h"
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

Availability TpmLink::availability(RetryAllowance& retries) {
  if (retries.inRequest() && answered_) return Availability::ready;
  if (esys_ == nullptr && endpointMissing()) return Availability::none;
  retries.startOperation();
  // A connection this query did not open may be what broke (the TPM
  // restarted since): only a fresh one's failure is this TPM's answer.
  bool fresh = esys_ == nullptr;
  for (;;) {
    ESYS_CONTEXT* e = nullptr;
    try {
      e = esys();
    } catch (const KeyServiceError&) {
      // Nothing takes the connection; a node another program holds is a
      // TPM that is there, in use.
      return endpointHeld() ? Availability::busy : Availability::none;
    }
    const auto sent = std::chrono::steady_clock::now();
    TPM2B_DIGEST* raw = nullptr;
    const TSS2_RC rc = Esys_GetRandom(e, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 1, &raw);
    EsysPtr<TPM2B_DIGEST> random(raw);
    if (rc == TSS2_RC_SUCCESS) {
      noteAnswer(rc, retries.inRequest());
      return Availability::ready;
    }
    if (retries.pauseBeforeRetry(rc)) continue;
    if (tpmUnusable(rc)) return Availability::none;
    if (!linkBroken(rc)) return Availability::busy;
    // Read before the context goes: the code of a broken link does not say
    // whether anything answered.
    const Reply reply = lastReply();
    close();
    // Silence until the bound ran out is no TPM, on any connection: a TPM
    // that restarted under an old one answers at once, with an error; and
    // a stalled one is not asked twice (a new connection could wait in its
    // listener's queue for as long as it stalls).
    if (std::chrono::steady_clock::now() - sent >= answerLimit()) return Availability::none;
    if (!fresh) {
      fresh = true;
      continue;
    }
    // A command that nothing took, or a link that ended before one byte of
    // an answer came (a socket whose server is gone, a cmd: child that
    // ended): nothing answers there, whichever of the two came first. Part
    // of an answer, cut, or an answer that is none (ESAPI's and the SAPI's
    // own codes for what came back): something is there.
    return reply == Reply::begun || !tctiFailed(rc) ? Availability::busy : Availability::none;
  }
}

TpmHandle::TpmHandle(TpmLink& link, ESYS_TR handle, End end)
    : link_(&link), handle_(handle), end_(end), connection_(link.connection()) {}

TpmHandle::TpmHandle(TpmHandle&& other) noexcept
    : link_(other.link_), handle_(other.release()), end_(other.end_), connection_(other.connection_) {}

TpmHandle& TpmHandle::operator=(TpmHandle&& other) noexcept {
  if (this != &other) {
    reset();
    link_ = other.link_;
    end_ = other.end_;
    connection_ = other.connection_;
    handle_ = other.release();
  }
  return *this;
}

bool TpmHandle::held() const {
  return handle_ != ESYS_TR_NONE && link_->openContext() != nullptr && link_->connection() == connection_;
}

TSS2_RC TpmHandle::end(End how) {
  const bool live = held();
  ESYS_TR handle = release();
  if (!live) return TSS2_RC_SUCCESS;
  ESYS_CONTEXT* e = link_->openContext();
  if (how == End::close) {
    Esys_TR_Close(e, &handle);
    return TSS2_RC_SUCCESS;
  }
  const TSS2_RC rc = Esys_FlushContext(e, handle);
  if (rc != TSS2_RC_SUCCESS && !linkBroken(rc)) Esys_TR_Close(e, &handle);
  return rc;
}

ESYS_TR TpmHandle::release() {
  const ESYS_TR handle = handle_;
  handle_ = ESYS_TR_NONE;
  return handle;
}

}  // namespace qseal
