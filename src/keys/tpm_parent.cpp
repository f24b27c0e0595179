// The Chip's parent: where it comes from (this process's saved context, the
// context file, a persistent key, or CreatePrimary), how it is checked before
// it is trusted, and how it is kept.
#include <cstring>
#include <string_view>

#include "bytes.h"
#include "keys/tpm_chip.h"
#include "keys/tpm_context_file.h"
#include "keys/tpm_key_service.h"
#include "keys/tpm_marshal.h"
#include "keys/tpm_rc.h"
#include "keys/tpm_templates.h"

namespace qseal {
namespace {

bool sameContext(const TPMS_CONTEXT& a, const TPMS_CONTEXT& b) { return encodeContextFile(a) == encodeContextFile(b); }

}  // namespace

ESYS_TR Chip::parent() {
  esys();
  if (parent_ != ESYS_TR_NONE) return parent_;
  if (loadSavedParent(esys()) || loadCachedParent(esys()) || loadPersistentParent(esys())) return parent_;
  const TPM2B_PUBLIC pub = makePrimary(esys());
  saveParent(esys(), pub);
  return parent_;
}

ESYS_TR Chip::parentForCreate() {
  const ESYS_TR p = parent();
  if (parentSource_ == ParentSource::made) return p;
  const std::optional<Bytes> recorded = files_.recordedName();
  if (recorded && *recorded == parentName_) return p;
  remakePrimary();
  return parent_;
}

// Lets go of the handle without a command; the way back stays.
void Chip::releaseParent() {
  if (esys_ != nullptr && parent_ != ESYS_TR_NONE) Esys_TR_Close(esys_, &parent_);
  parent_ = ESYS_TR_NONE;
}

void Chip::discardParent() {
  releaseParent();
  persistentParent_.clear();
  if (!savedParent_) parentSource_ = ParentSource::none;
}

bool Chip::passOverParent() {
  if (parentSource_ == ParentSource::made) return false;
  remakePrimary();
  return true;
}

// A transient parent is flushed (behind a resource manager its saved context
// brings it back for one ContextLoad); a persistent key is never flushed,
// only let go. A flush the TPM refuses leaves nothing held.
void Chip::flushParent() {
  if (esys_ == nullptr || parent_ == ESYS_TR_NONE) return;
  if (parentSource_ == ParentSource::persistent) {
    releaseParent();
    return;
  }
  flushIfOurs(parent_, parentName_, parentSeen_);
}

// Before our own primary's refusal counts: on a TPM without a resource
// manager another process may have flushed it and loaded something else at
// its handle.
bool Chip::parentStillAtItsHandle() {
  const std::optional<Bytes> there = nameAt(parent_);
  if (esys_ == nullptr) tpmFault("ReadPublic", TSS2_TCTI_RC_IO_ERROR);
  return there && *there == parentName_;
}

// The TPM's own word on what the handle holds, never the public area a
// context file carries: only our primary's kind may be a parent.
bool Chip::acceptParent(ESYS_TR handle) {
  const PublicRead read = readPublic(esys_, handle);
  if (linkBroken(read.rc)) check(read.rc, "ReadPublic");
  if (read.rc != TSS2_RC_SUCCESS || !isOurParentKind(read.pub->publicArea) ||
      nameOf(read.pub->publicArea) != nameBytes(*read.name))
    return false;
  noteAnswer(read.rc);
  parentName_ = nameBytes(*read.name);
  parentSeen_ = true;
  return true;
}

// This process's own way back to a parent it had: no check needed, the TPM
// loads a saved context only as the object it was saved from, and the
// parent keeps its source.
bool Chip::loadSavedParent(ESYS_CONTEXT* e) {
  if (!persistentParent_.empty()) {
    ESYS_TR handle = ESYS_TR_NONE;
    if (Esys_TR_Deserialize(e, persistentParent_.data(), persistentParent_.size(), &handle) == TSS2_RC_SUCCESS) {
      parent_ = handle;
      parentSource_ = ParentSource::persistent;
      return true;
    }
    discardParent();
  }
  if (!savedParent_) return false;
  ESYS_TR handle = ESYS_TR_NONE;
  TSS2_RC rc = withObjectSlot([&] { return Esys_ContextLoad(e, &*savedParent_, &handle); });
  if (tctiFailed(rc)) check(rc, "ContextLoad");
  if (rc != TSS2_RC_SUCCESS) {
    // The TPM was reset: this context will never load again.
    failedParent_ = std::move(savedParent_);
    savedParent_.reset();
    parentSource_ = ParentSource::none;
    return false;
  }
  noteAnswer(rc);
  parent_ = handle;
  parentSeen_ = true;
  return true;
}

// The context file is untrusted input: whatever loads from it is judged by
// what the TPM says it is.
bool Chip::loadCachedParent(ESYS_CONTEXT* e) {
  const std::optional<TPMS_CONTEXT> context = files_.readContext();
  // What just failed to load from memory fails from the file too.
  if (!context || (failedParent_ && sameContext(*context, *failedParent_))) return false;
  ESYS_TR handle = ESYS_TR_NONE;
  TSS2_RC rc = withObjectSlot([&] { return Esys_ContextLoad(e, &*context, &handle); });
  // A context from before the last TPM reset, or from another TPM, does not
  // load. Only a broken link is a failure here.
  if (tctiFailed(rc)) check(rc, "ContextLoad");
  if (rc != TSS2_RC_SUCCESS) {
    staleContextFile_ = true;
    return false;
  }
  if (!acceptParent(handle)) {
    const TSS2_RC flushed = Esys_FlushContext(esys_, handle);
    if (linkBroken(flushed)) check(flushed, "FlushContext");
    return false;
  }
  parent_ = handle;
  parentSource_ = ParentSource::contextFile;
  savedParent_ = context;
  return true;
}

// A persistent key at kPersistentParent is taken for our primary only when
// its name is the one recorded when this host made the primary (the
// recorded public area is itself checked for our kind, and the name follows
// from it). The name says nothing of its authValue: it stays on probation,
// and a refusal under it sends this process to CreatePrimary.
bool Chip::loadPersistentParent(ESYS_CONTEXT* e) {
  if (persistentPassedOver_) return false;
  const std::optional<Bytes> want = files_.recordedName();
  if (!want) return false;
  ESYS_TR handle = ESYS_TR_NONE;
  TSS2_RC rc = Esys_TR_FromTPMPublic(e, kPersistentParent, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &handle);
  if (linkBroken(rc)) check(rc, "ReadPublic");
  if (rc != TSS2_RC_SUCCESS) return false;
  TPM2B_NAME* raw = nullptr;
  rc = Esys_TR_GetName(e, handle, &raw);
  EsysPtr<TPM2B_NAME> name(raw);
  if (rc != TSS2_RC_SUCCESS || nameBytes(*name) != *want) {
    Esys_TR_Close(e, &handle);
    return false;
  }
  noteAnswer(TSS2_RC_SUCCESS);
  parent_ = handle;
  parentSource_ = ParentSource::persistent;
  parentName_ = *want;
  std::uint8_t* serial = nullptr;
  std::size_t size = 0;
  if (Esys_TR_Serialize(e, handle, &serial, &size) == TSS2_RC_SUCCESS) persistentParent_.assign(serial, serial + size);
  Esys_Free(serial);
  if (staleContextFile_) {
    // Later processes go straight to the persistent key.
    files_.removeContext();
    staleContextFile_ = false;
  }
  return true;
}

TSS2_RC Chip::createPrimary(ESYS_CONTEXT* e, ESYS_TR hierarchy, const TPM2B_PUBLIC& tmpl, ESYS_TR& handle,
                            EsysPtr<TPM2B_PUBLIC>& pub) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  TPM2B_PUBLIC* out = nullptr;
  TPM2B_CREATION_DATA* data = nullptr;
  TPM2B_DIGEST* hash = nullptr;
  TPMT_TK_CREATION* ticket = nullptr;
  const TSS2_RC rc = withObjectSlot([&] {
    return Esys_CreatePrimary(e, hierarchy, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl, &outside,
                              &pcrs, &handle, &out, &data, &hash, &ticket);
  });
  pub.reset(out);
  EsysPtr<TPM2B_CREATION_DATA> p2(data);
  EsysPtr<TPM2B_DIGEST> p3(hash);
  EsysPtr<TPMT_TK_CREATION> p4(ticket);
  return rc;
}

TPM2B_PUBLIC Chip::makePrimary(ESYS_CONTEXT* e) {
  ESYS_TR handle = ESYS_TR_NONE;
  EsysPtr<TPM2B_PUBLIC> pub;
  const TSS2_RC rc = createPrimary(e, ESYS_TR_RH_OWNER, parentTemplate(), handle, pub);
  check(rc, "CreatePrimary");
  parent_ = handle;
  parentSource_ = ParentSource::made;
  parentName_ = nameOf(pub->publicArea);
  parentSeen_ = true;
  return *pub;
}

// Lets go of the parent, whatever its source, and makes our primary in this
// process; the caches then hold it. A persistent key passed over is not
// tried again by this process.
void Chip::remakePrimary() {
  if (parentSource_ == ParentSource::persistent) persistentPassedOver_ = true;
  flushParent();  // a persistent key is only let go
  releaseParent();
  savedParent_.reset();
  persistentParent_.clear();
  parentSource_ = ParentSource::none;
  const TPM2B_PUBLIC pub = makePrimary(esys());
  saveParent(esys(), pub);
}

// Behind a resource manager the parent is flushed after each request, and
// this context brings it back; elsewhere it stays loaded, and the files
// serve later processes.
void Chip::saveParent(ESYS_CONTEXT* e, const TPM2B_PUBLIC& pub) {
  failedParent_.reset();
  files_.recordPrimary(pub, parentName_);
  if (!files_.keepsContext() && !managed_) return;
  TPMS_CONTEXT* raw = nullptr;
  TSS2_RC rc = Esys_ContextSave(e, parent_, &raw);
  EsysPtr<TPMS_CONTEXT> context(raw);
  check(rc, "ContextSave");
  savedParent_ = *context;
  files_.writeContext(*context);
}

}  // namespace qseal
