#include "keys/tpm_chip.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "keys/key_service.h"
#include "keys/tpm_rc.h"
#include "keys/tpm_templates.h"

namespace qseal {

Chip::Chip(std::string tcti, std::string runtimeDir, std::string cacheHome, Files& files,
           std::chrono::milliseconds answerLimit)
    : tctiLoader_(tcti, answerLimit),
      files_(tcti, std::move(runtimeDir), std::move(cacheHome), files),
      managed_(behindResourceManager(tcti)) {}

// Behind a resource manager, closing the connection is enough.
Chip::~Chip() {
  if (!managed_) {
    release();
    unloadResident();
    if (parentSource_ != ParentSource::persistent) flushIfOurs(parent_, parentName_, parentSeen_);
  }
  drop();
}

std::optional<Bytes> Chip::nameAt(ESYS_TR handle) {
  if (esys_ == nullptr || handle == ESYS_TR_NONE) return std::nullopt;
  const PublicRead read = readPublic(esys_, handle);
  noteAnswer(read.rc);
  if (linkBroken(read.rc)) drop();
  if (read.rc != TSS2_RC_SUCCESS) return std::nullopt;
  return nameBytes(*read.name);
}

void Chip::flushIfOurs(ESYS_TR& handle, const Bytes& name, bool seen) {
  ESYS_TR object = handle;
  handle = ESYS_TR_NONE;
  if (esys_ == nullptr || object == ESYS_TR_NONE) return;
  if (!managed_ && !seen) {
    const std::optional<Bytes> there = nameAt(object);
    if (esys_ == nullptr) return;
    if (!there || name.empty() || *there != name) {
      Esys_TR_Close(esys_, &object);
      return;
    }
  }
  const TSS2_RC rc = Esys_FlushContext(esys_, object);
  if (linkBroken(rc)) drop();
  else if (rc != TSS2_RC_SUCCESS) Esys_TR_Close(esys_, &object);
}

ESYS_CONTEXT* Chip::esys() {
  if (esys_ != nullptr) return esys_;
  if (tctiLoader_.endpointMissing()) throw KeyServiceError("no TPM at " + tctiLoader_.endpoint());
  TSS2_RC rc = tctiLoader_.open(&tcti_ctx_);
  if (rc != TSS2_RC_SUCCESS) {
    tcti_ctx_ = nullptr;
    tpmFault("open", rc);
  }
  rc = Esys_Initialize(&esys_, tcti_ctx_, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    esys_ = nullptr;
    TctiLoader::close(&tcti_ctx_);
    tpmFault("open", rc);
  }
  return esys_;
}

void Chip::check(TSS2_RC rc, const char* what) {
  noteAnswer(rc);
  if (rc == TSS2_RC_SUCCESS) return;
  if (linkBroken(rc)) drop();
  tpmFault(what, rc);
}

// Any answer from the TPM, an error code included, shows that it is there
// and spares a later availability query of the request its command. An
// answer that it cannot serve at all does not: that query asks afresh, and
// finds none.
void Chip::noteAnswer(TSS2_RC rc) {
  if (retries_.inRequest() && !linkBroken(rc) && !tpmUnusable(rc)) answered_ = true;
}

// Forgets the context and everything loaded through it, sending nothing:
// the TPM behind it may be gone.
void Chip::drop() {
  disconnect();
  answered_ = false;
}

void Chip::disconnect() {
  if (esys_ != nullptr) Esys_Finalize(&esys_);
  TctiLoader::close(&tcti_ctx_);
  esys_ = nullptr;
  tcti_ctx_ = nullptr;
  parent_ = ESYS_TR_NONE;
  resident_.clear();
  residentHandle_ = ESYS_TR_NONE;
  held_.clear();
  heldHandle_ = ESYS_TR_NONE;
}

Availability Chip::availability() {
  if (retries_.inRequest() && answered_) return Availability::ready;
  if (esys_ == nullptr && tctiLoader_.endpointMissing()) return Availability::none;
  startOperation();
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
      return tctiLoader_.endpointHeld() ? Availability::busy : Availability::none;
    }
    const auto sent = std::chrono::steady_clock::now();
    TPM2B_DIGEST* raw = nullptr;
    const TSS2_RC rc = Esys_GetRandom(e, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 1, &raw);
    EsysPtr<TPM2B_DIGEST> random(raw);
    if (rc == TSS2_RC_SUCCESS) {
      noteAnswer(rc);
      return Availability::ready;
    }
    if (pauseBeforeRetry(rc)) continue;
    if (tpmUnusable(rc)) return Availability::none;
    if (!linkBroken(rc)) return Availability::busy;
    // Read before the context goes: the code of a broken link does not say
    // whether anything answered.
    const Reply reply = TctiLoader::lastReply(tcti_ctx_);
    drop();
    // Silence until the bound ran out is no TPM, on any connection: a TPM
    // that restarted under an old one answers at once, with an error; and
    // a stalled one is not asked twice (a new connection could wait in its
    // listener's queue for as long as it stalls).
    if (std::chrono::steady_clock::now() - sent >= tctiLoader_.answerLimit()) return Availability::none;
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

ESYS_TR Chip::residentHandle(const Bytes& key) const {
  return !key.empty() && resident_ == key ? residentHandle_ : ESYS_TR_NONE;
}

std::optional<ESYS_TR> Chip::load(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  unloadResident();
  const std::optional<ESYS_TR> handle = loadObject(pub, priv);
  if (!handle) return handle;
  resident_ = key;
  residentHandle_ = *handle;
  residentName_ = nameOf(pub.publicArea);
  residentSeen_ = true;
  // No request loads twice: behind a resource manager the parent would
  // only ride along on the Sign that follows. A held object's request
  // loads again, and the parent goes at its end.
  if (managed_ && held_.empty()) flushParent();
  return handle;
}

std::optional<ESYS_TR> Chip::hold(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  if (heldHandle(key) != ESYS_TR_NONE) return heldHandle_;
  release();
  const std::optional<ESYS_TR> handle = loadObject(pub, priv);
  if (!handle) return handle;
  held_ = key;
  heldHandle_ = *handle;
  heldName_ = nameOf(pub.publicArea);
  heldSeen_ = true;
  return handle;
}

ESYS_TR Chip::heldHandle(const Bytes& key) const {
  return !key.empty() && held_ == key ? heldHandle_ : ESYS_TR_NONE;
}

void Chip::release() {
  if (held_.empty()) return;
  held_.clear();
  flushIfOurs(heldHandle_, heldName_, heldSeen_);
}

std::optional<ESYS_TR> Chip::loadObject(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  startOperation();
  bool remade = false;
  for (int attempt = 0;; ++attempt) {
    ESYS_TR under = parent();
    ESYS_TR handle = ESYS_TR_NONE;
    TSS2_RC rc = Esys_Load(esys_, under, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &handle);
    if (rc == TSS2_RC_SUCCESS) {
      noteAnswer(rc);
      return handle;
    }
    const bool mayResend = attempt < RetryAllowance::kResends;
    if (mayResend && rc == TPM2_RC_OBJECT_MEMORY && reclaimObjectSlots()) continue;
    if (mayResend && handleGone(rc)) {
      discardParent();  // the TPM was reset, or the persistent key evicted
      continue;
    }
    if (pauseBeforeRetry(rc)) continue;
    // Under a parent we did not make, neither a refused key nor a refused
    // authorization says anything about the key: ask our own primary.
    if ((aboutParameter(rc) || authFailed(rc)) && parentSource_ != ParentSource::made && !remade) {
      remakePrimary();
      remade = true;
      continue;
    }
    // Our primary refused one of the key's halves: no later attempt under
    // it will change that, unless another program has meanwhile flushed
    // it and something else sits at its handle (a TPM without a manager).
    if (aboutParameter(rc) && parentSource_ == ParentSource::made) {
      noteAnswer(rc);
      if (parentStillAtItsHandle()) return std::nullopt;
      if (mayResend) {
        discardParent();
        continue;
      }
    }
    check(rc, "Load");
  }
}

void Chip::unloadResident() {
  if (resident_.empty()) return;
  // A flush, not a new connection, on every route: a TCTI's start costs
  // more than a command (a device TCTI's probe, a second on older drivers).
  resident_.clear();
  flushIfOurs(residentHandle_, residentName_, residentSeen_);
}

void Chip::forgetResident() {
  // Closed in ESAPI alone: the TPM may hold another program's object there,
  // and a stale ESAPI object would shadow that handle.
  if (esys_ != nullptr && residentHandle_ != ESYS_TR_NONE) Esys_TR_Close(esys_, &residentHandle_);
  resident_.clear();
  residentHandle_ = ESYS_TR_NONE;
}

void Chip::prepareCreate() {
  files_.sweepTemporaries();
  if (managed_) unloadResident();
}

void Chip::beginRequest() {
  retries_.beginRequest();
  answered_ = false;
  parentSeen_ = residentSeen_ = heldSeen_ = false;
}

void Chip::endRequest() {
  release();
  retries_.endRequest();
  answered_ = false;
  parentSeen_ = residentSeen_ = heldSeen_ = false;
  if (managed_) flushParent();
}

}  // namespace qseal
