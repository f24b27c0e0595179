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
    : link_(tcti, answerLimit),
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

TpmHandle::TpmHandle(Chip& chip, ESYS_TR handle, End end)
    : chip_(&chip), handle_(handle), end_(end), connection_(chip.connection()) {}

TSS2_RC TpmHandle::reset() {
  ESYS_TR handle = release();
  ESYS_CONTEXT* e = chip_->openContext();
  if (handle == ESYS_TR_NONE || e == nullptr || chip_->connection() != connection_) return TSS2_RC_SUCCESS;
  if (end_ == End::close) {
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

std::optional<Bytes> Chip::nameAt(ESYS_TR handle) {
  if (link_.openContext() == nullptr || handle == ESYS_TR_NONE) return std::nullopt;
  const PublicRead read = readPublic(link_.openContext(), handle);
  noteAnswer(read.rc);
  if (linkBroken(read.rc)) drop();
  if (read.rc != TSS2_RC_SUCCESS) return std::nullopt;
  return nameBytes(*read.name);
}

void Chip::flushIfOurs(ESYS_TR& handle, const Bytes& name, bool seen) {
  ESYS_TR object = handle;
  handle = ESYS_TR_NONE;
  if (link_.openContext() == nullptr || object == ESYS_TR_NONE) return;
  bool ours = managed_ || seen;
  if (!ours) {
    const std::optional<Bytes> there = nameAt(object);
    if (link_.openContext() == nullptr) return;
    ours = there && !name.empty() && *there == name;
  }
  if (linkBroken(TpmHandle(*this, object, ours ? TpmHandle::End::flush : TpmHandle::End::close).reset())) drop();
}

void Chip::check(TSS2_RC rc, const char* what) {
  noteAnswer(rc);
  if (rc == TSS2_RC_SUCCESS) return;
  if (linkBroken(rc)) drop();
  tpmFault(what, rc);
}

// An answer that the TPM cannot serve at all leaves the request's later
// availability query to ask afresh, and find none.
void Chip::noteAnswer(TSS2_RC rc) { link_.noteAnswer(rc, retries_.inRequest()); }

// Forgets the context and everything loaded through it, sending nothing:
// the TPM behind it may be gone.
void Chip::drop() { disconnect(); }

void Chip::disconnect() {
  link_.close();
  parent_ = ESYS_TR_NONE;
  resident_.clear();
  held_.clear();
}

Availability Chip::availability() {
  if (retries_.inRequest() && link_.answered()) return Availability::ready;
  if (link_.openContext() == nullptr && link_.endpointMissing()) return Availability::none;
  startOperation();
  // A connection this query did not open may be what broke (the TPM
  // restarted since): only a fresh one's failure is this TPM's answer.
  bool fresh = link_.openContext() == nullptr;
  for (;;) {
    ESYS_CONTEXT* e = nullptr;
    try {
      e = esys();
    } catch (const KeyServiceError&) {
      // Nothing takes the connection; a node another program holds is a
      // TPM that is there, in use.
      return link_.endpointHeld() ? Availability::busy : Availability::none;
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
    const Reply reply = link_.lastReply();
    drop();
    // Silence until the bound ran out is no TPM, on any connection: a TPM
    // that restarted under an old one answers at once, with an error; and
    // a stalled one is not asked twice (a new connection could wait in its
    // listener's queue for as long as it stalls).
    if (std::chrono::steady_clock::now() - sent >= link_.answerLimit()) return Availability::none;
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
  return resident_.handleOf(key);
}

std::optional<ESYS_TR> Chip::load(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  unloadResident();
  const std::optional<ESYS_TR> handle = loadObject(pub, priv);
  if (!handle) return handle;
  resident_ = LoadedObject{key, *handle, nameOf(pub.publicArea), true};
  // No request loads twice: behind a resource manager the parent would
  // only ride along on the Sign that follows. A held object's request
  // loads again, and the parent goes at its end.
  if (managed_ && held_.key.empty()) flushParent();
  return handle;
}

std::optional<ESYS_TR> Chip::hold(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  if (heldHandle(key) != ESYS_TR_NONE) return held_.handle;
  release();
  const std::optional<ESYS_TR> handle = loadObject(pub, priv);
  if (!handle) return handle;
  held_ = LoadedObject{key, *handle, nameOf(pub.publicArea), true};
  return handle;
}

ESYS_TR Chip::heldHandle(const Bytes& key) const {
  return held_.handleOf(key);
}

void Chip::release() {
  if (held_.key.empty()) return;
  held_.key.clear();
  flushIfOurs(held_.handle, held_.name, held_.seen);
}

std::optional<ESYS_TR> Chip::loadObject(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  startOperation();
  bool remade = false;
  for (int attempt = 0;; ++attempt) {
    ESYS_TR under = parent();
    ESYS_TR handle = ESYS_TR_NONE;
    TSS2_RC rc = Esys_Load(link_.openContext(), under, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &handle);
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
  if (resident_.key.empty()) return;
  // A flush, not a new connection, on every route: a TCTI's start costs
  // more than a command (a device TCTI's probe, a second on older drivers).
  resident_.key.clear();
  flushIfOurs(resident_.handle, resident_.name, resident_.seen);
}

void Chip::forgetResident() {
  // Closed in ESAPI alone: the TPM may hold another program's object there,
  // and a stale ESAPI object would shadow that handle.
  TpmHandle(*this, resident_.handle, TpmHandle::End::close).reset();
  resident_.clear();
}

void Chip::prepareCreate() {
  files_.sweepTemporaries();
  if (managed_) unloadResident();
}

void Chip::beginRequest() {
  retries_.beginRequest();
  link_.forgetAnswer();
  parentSeen_ = resident_.seen = held_.seen = false;
}

void Chip::endRequest() {
  release();
  retries_.endRequest();
  link_.forgetAnswer();
  parentSeen_ = resident_.seen = held_.seen = false;
  if (managed_) flushParent();
}

}  // namespace qseal
