// The Chip's parent key: where it comes from (this process's saved context,
// the context file, a persistent key, or CreatePrimary), how it is checked
// before it is trusted, how it is kept for a later connection or process,
// and when it is flushed. Its files go through ParentFiles.
#pragma once

#include <tss2/tss2_esys.h>

#include <optional>

#include "bytes.h"
#include "keys/tpm_chip_calls.h"
#include "keys/tpm_link.h"
#include "keys/tpm_objects.h"
#include "keys/tpm_parent_files.h"

namespace qseal {

// Where the parent this process holds (or can bring back) came from. It
// decides what a refusal under it means: only a primary that CreatePrimary
// made in this process speaks for the TPM's seed, so only its refusal of a
// key's bytes is a verdict on the key. A parent of any other source that
// refuses a key, or refuses us its authorization, is passed over for our
// primary made afresh, and the key is asked about again.
//
// A saved context is this process's way back to a parent of any source
// after a flush or a new connection: the TPM loads it only as the object it
// was saved from, so the parent keeps the source it had.
enum class ParentSource {
  none,         // no parent known: the next one is looked for
  contextFile,  // a context another process saved: the TPM vouches that it
                // loads, its public area that it is our primary's kind
  persistent,   // the key at 0x81000001 with our primary's recorded name: any
                // program with TPM access may have put it there, with any
                // authValue
  made,         // CreatePrimary in this process
};

// CreatePrimary of `tmpl` under `hierarchy`, with an empty authValue, in a
// free object slot as withObjectSlot makes one. Judging rc is the caller's:
// handle and pub hold something only on success.
TSS2_RC createPrimary(ChipCalls& chip, ESYS_CONTEXT* e, ESYS_TR hierarchy, const TPM2B_PUBLIC& tmpl,
                      ESYS_TR& handle, EsysPtr<TPM2B_PUBLIC>& pub);

class TpmPrimary {
 public:
  TpmPrimary(ChipCalls& chip, ParentFiles& files) : chip_(chip), files_(files) {}
  TpmPrimary(const TpmPrimary&) = delete;
  TpmPrimary& operator=(const TpmPrimary&) = delete;

  // The parent, made or restored at most once per connection: this
  // process's saved context, the context file, the persistent key of our
  // primary's recorded name, or our primary made afresh. Throws
  // KeyServiceError.
  ESYS_TR get();
  // The parent, when it is known to be our primary (made in this process, or
  // named as the one recorded when it was made); otherwise our primary made
  // afresh. A key made under anything else would die with the cache.
  ESYS_TR forCreate();
  ParentSource source() const { return source_; }
  // The name of the parent as the TPM gave it when it was made or loaded:
  // what a Create under it names as the new key's parent, unless another
  // object has taken its handle since.
  const Bytes& name() const { return name_; }
  // The name of our primary as far as this process knows it: the parent's,
  // else the one recorded when it was made; empty when neither is known.
  Bytes ourName();
  // Its handle while it is loaded on the open connection; none otherwise.
  ESYS_TR loaded() const { return handle_.held() ? handle_.get() : ESYS_TR_NONE; }

  // The TPM said the parent's handle holds nothing (a reset, an evicted
  // key, another program's flush): forgets the handle and the persistent
  // key, sending nothing. A saved context stays: the TPM itself says, when
  // it is loaded again, whether it still holds.
  void discard();
  // The parent refused our authorization. Unless it is our primary made in
  // this process, makes that primary and returns true: the command is to be
  // sent again under it. False when there is nothing else to try.
  bool passOver();
  // Lets go of the parent, whatever its source, and makes our primary in
  // this process; the caches then hold it. A persistent key passed over is
  // not tried again by this process. Throws KeyServiceError.
  void remake();
  // Before our own primary's refusal counts: on a TPM without a resource
  // manager another process may have flushed it and loaded something else
  // at its handle. Throws KeyServiceError when the link broke.
  bool stillAtItsHandle();
  // A transient parent is flushed if it is still ours (behind a resource
  // manager its saved context brings it back for one ContextLoad); a
  // persistent key is never flushed, only let go.
  void flush();
  // The parent was made, loaded or checked in this request: a flush of it
  // needs no question first. Cleared between requests.
  void forgetSeen() { seen_ = false; }

 private:
  void letGo();
  bool accept(ESYS_TR handle);
  bool loadSaved(ESYS_CONTEXT* e);
  bool loadCached(ESYS_CONTEXT* e);
  bool loadPersistent(ESYS_CONTEXT* e);
  TPM2B_PUBLIC make(ESYS_CONTEXT* e);
  void save(ESYS_CONTEXT* e, const TPM2B_PUBLIC& pub);
  // Every parent handle is made to be closed only: a flush goes through
  // flushIfOurs, never on trust.
  void take(ESYS_TR handle);

  ChipCalls& chip_;
  ParentFiles& files_;
  // The parent: its handle while loaded, where it came from, and its name as
  // the TPM gave it. The source outlives the handle as long as a way back
  // (saved_, persistent_) does.
  TpmHandle handle_;
  ParentSource source_ = ParentSource::none;
  Bytes name_;
  bool seen_ = false;
  // How this process brings the parent back after a flush or a new
  // connection without asking the TPM anything first: its context as last
  // saved, or the persistent key's ESAPI object.
  std::optional<TPMS_CONTEXT> saved_;
  Bytes persistent_;
  // The persistent key refused us once: this process no longer tries it.
  bool persistentPassedOver_ = false;
  std::optional<TPMS_CONTEXT> failed_;  // the last context that did not load
  bool staleContextFile_ = false;
};

}  // namespace qseal
