// How the parent is found, checked, kept and let go (see tpm_primary.h).
#include "keys/tpm_primary.h"

#include <cstring>
#include <string_view>

#include "bytes.h"
#include "keys/tpm_context_file.h"
#include "keys/tpm_key_service.h"
#include "keys/tpm_marshal.h"
#include "keys/tpm_rc.h"
#include "keys/tpm_templates.h"

namespace qseal {
namespace {

bool sameContext(const TPMS_CONTEXT& a, const TPMS_CONTEXT& b) { return encodeContextFile(a) == encodeContextFile(b); }

}  // namespace

ESYS_TR TpmPrimary::get() {
  ESYS_CONTEXT* e = chip_.link().esys();
  if (handle_.held()) return handle_.get();
  if (loadSaved(e) || loadCached(e) || loadPersistent(e)) return handle_.get();
  const TPM2B_PUBLIC pub = make(e);
  save(e, pub);
  return handle_.get();
}

ESYS_TR TpmPrimary::forCreate() {
  const ESYS_TR p = get();
  if (source_ == ParentSource::made) return p;
  const std::optional<Bytes> recorded = files_.recordedName();
  if (recorded && *recorded == name_) return p;
  remake();
  return handle_.get();
}

Bytes TpmPrimary::ourName() {
  if (!name_.empty()) return name_;
  return files_.recordedName().value_or(Bytes());
}

void TpmPrimary::take(ESYS_TR handle) { handle_ = TpmHandle(chip_.link(), handle, TpmHandle::End::close); }

// Lets go of the handle without a command; the way back stays.
void TpmPrimary::letGo() { handle_.end(TpmHandle::End::close); }

void TpmPrimary::discard() {
  letGo();
  persistent_.clear();
  if (!saved_) source_ = ParentSource::none;
}

bool TpmPrimary::passOver() {
  if (source_ == ParentSource::made) return false;
  remake();
  return true;
}

// A flush the TPM refuses leaves nothing held.
void TpmPrimary::flush() {
  if (!handle_.held()) return;
  if (source_ == ParentSource::persistent) {
    letGo();
    return;
  }
  chip_.flushIfOurs(handle_, name_, seen_);
}

bool TpmPrimary::stillAtItsHandle() {
  const std::optional<Bytes> there = chip_.nameAt(loaded());
  if (chip_.link().openContext() == nullptr) tpmFault("ReadPublic", TSS2_TCTI_RC_IO_ERROR);
  return there && *there == name_;
}

// The TPM's own word on what the handle holds, never the public area a
// context file carries: only our primary's kind may be a parent.
bool TpmPrimary::accept(ESYS_TR handle) {
  const PublicRead read = readPublic(chip_.link().openContext(), handle);
  if (linkBroken(read.rc)) chip_.check(read.rc, "ReadPublic");
  if (read.rc != TSS2_RC_SUCCESS || !isOurParentKind(read.pub->publicArea) ||
      nameOf(read.pub->publicArea) != nameBytes(*read.name))
    return false;
  chip_.noteAnswer(read.rc);
  name_ = nameBytes(*read.name);
  seen_ = true;
  return true;
}

// This process's own way back to a parent it had: no check needed, the TPM
// loads a saved context only as the object it was saved from, and the
// parent keeps its source.
bool TpmPrimary::loadSaved(ESYS_CONTEXT* e) {
  if (!persistent_.empty()) {
    ESYS_TR handle = ESYS_TR_NONE;
    if (Esys_TR_Deserialize(e, persistent_.data(), persistent_.size(), &handle) == TSS2_RC_SUCCESS) {
      take(handle);
      source_ = ParentSource::persistent;
      return true;
    }
    discard();
  }
  if (!saved_) return false;
  ESYS_TR handle = ESYS_TR_NONE;
  TSS2_RC rc = chip_.withObjectSlot([&] { return Esys_ContextLoad(e, &*saved_, &handle); });
  if (tctiFailed(rc)) chip_.check(rc, "ContextLoad");
  if (rc != TSS2_RC_SUCCESS) {
    // The TPM was reset: this context will never load again.
    failed_ = std::move(saved_);
    saved_.reset();
    source_ = ParentSource::none;
    return false;
  }
  chip_.noteAnswer(rc);
  take(handle);
  seen_ = true;
  return true;
}

// The context file is untrusted input: whatever loads from it is judged by
// what the TPM says it is.
bool TpmPrimary::loadCached(ESYS_CONTEXT* e) {
  const std::optional<TPMS_CONTEXT> context = files_.readContext();
  // What just failed to load from memory fails from the file too.
  if (!context || (failed_ && sameContext(*context, *failed_))) return false;
  ESYS_TR handle = ESYS_TR_NONE;
  TSS2_RC rc = chip_.withObjectSlot([&] { return Esys_ContextLoad(e, &*context, &handle); });
  // A context from before the last TPM reset, or from another TPM, does not
  // load. Only a broken link is a failure here.
  if (tctiFailed(rc)) chip_.check(rc, "ContextLoad");
  if (rc != TSS2_RC_SUCCESS) {
    staleContextFile_ = true;
    return false;
  }
  TpmHandle loaded(chip_.link(), handle, TpmHandle::End::flush);
  if (!accept(handle)) {
    const TSS2_RC flushed = loaded.reset();
    if (linkBroken(flushed)) chip_.check(flushed, "FlushContext");
    return false;
  }
  take(loaded.release());
  source_ = ParentSource::contextFile;
  saved_ = context;
  return true;
}

// A persistent key at kPersistentParent is taken for our primary only when
// its name is the one recorded when this host made the primary (the
// recorded public area is itself checked for our kind, and the name follows
// from it). The name says nothing of its authValue: it stays on probation,
// and a refusal under it sends this process to CreatePrimary.
bool TpmPrimary::loadPersistent(ESYS_CONTEXT* e) {
  if (persistentPassedOver_) return false;
  const std::optional<Bytes> want = files_.recordedName();
  if (!want) return false;
  ESYS_TR handle = ESYS_TR_NONE;
  TSS2_RC rc = Esys_TR_FromTPMPublic(e, kPersistentParent, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &handle);
  if (linkBroken(rc)) chip_.check(rc, "ReadPublic");
  if (rc != TSS2_RC_SUCCESS) return false;
  TPM2B_NAME* raw = nullptr;
  rc = Esys_TR_GetName(e, handle, &raw);
  EsysPtr<TPM2B_NAME> name(raw);
  if (rc != TSS2_RC_SUCCESS || nameBytes(*name) != *want) {
    TpmHandle(chip_.link(), handle, TpmHandle::End::close).reset();
    return false;
  }
  chip_.noteAnswer(TSS2_RC_SUCCESS);
  take(handle);
  source_ = ParentSource::persistent;
  name_ = *want;
  std::uint8_t* serial = nullptr;
  std::size_t size = 0;
  if (Esys_TR_Serialize(e, handle, &serial, &size) == TSS2_RC_SUCCESS) persistent_.assign(serial, serial + size);
  Esys_Free(serial);
  if (staleContextFile_) {
    // Later processes go straight to the persistent key.
    files_.removeContext();
    staleContextFile_ = false;
  }
  return true;
}

TSS2_RC createPrimary(ChipCalls& chip, ESYS_CONTEXT* e, ESYS_TR hierarchy, const TPM2B_PUBLIC& tmpl, ESYS_TR& handle,
                      EsysPtr<TPM2B_PUBLIC>& pub) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  TPM2B_PUBLIC* out = nullptr;
  TPM2B_CREATION_DATA* data = nullptr;
  TPM2B_DIGEST* hash = nullptr;
  TPMT_TK_CREATION* ticket = nullptr;
  const TSS2_RC rc = chip.withObjectSlot([&] {
    return Esys_CreatePrimary(e, hierarchy, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl, &outside,
                              &pcrs, &handle, &out, &data, &hash, &ticket);
  });
  pub.reset(out);
  EsysPtr<TPM2B_CREATION_DATA> p2(data);
  EsysPtr<TPM2B_DIGEST> p3(hash);
  EsysPtr<TPMT_TK_CREATION> p4(ticket);
  return rc;
}

TPM2B_PUBLIC TpmPrimary::make(ESYS_CONTEXT* e) {
  ESYS_TR handle = ESYS_TR_NONE;
  EsysPtr<TPM2B_PUBLIC> pub;
  const TSS2_RC rc = createPrimary(chip_, e, ESYS_TR_RH_OWNER, parentTemplate(), handle, pub);
  chip_.check(rc, "CreatePrimary");
  take(handle);
  source_ = ParentSource::made;
  name_ = nameOf(pub->publicArea);
  seen_ = true;
  return *pub;
}

void TpmPrimary::remake() {
  if (source_ == ParentSource::persistent) persistentPassedOver_ = true;
  flush();  // a persistent key is only let go
  letGo();
  saved_.reset();
  persistent_.clear();
  source_ = ParentSource::none;
  const TPM2B_PUBLIC pub = make(chip_.link().esys());
  save(chip_.link().esys(), pub);
}

// Behind a resource manager the parent is flushed after each request, and
// this context brings it back; elsewhere it stays loaded, and the files
// serve later processes.
void TpmPrimary::save(ESYS_CONTEXT* e, const TPM2B_PUBLIC& pub) {
  failed_.reset();
  files_.recordPrimary(pub, name_);
  if (!files_.keepsContext() && !chip_.managed()) return;
  TPMS_CONTEXT* raw = nullptr;
  TSS2_RC rc = Esys_ContextSave(e, handle_.get(), &raw);
  EsysPtr<TPMS_CONTEXT> context(raw);
  chip_.check(rc, "ContextSave");
  saved_ = *context;
  files_.writeContext(*context);
}

}  // namespace qseal
