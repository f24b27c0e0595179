// One TPM reached through one TCTI configuration: the ESAPI context, the
// parent key and its saved context, and the one key object kept loaded (the
// last one used), shared by the service and its keys. At most the parent and
// one key are loaded at any moment: swtpm has three object slots.
#pragma once

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "files.h"
#include "keys/key_service.h"
#include "keys/tpm_objects.h"
#include "keys/tpm_parent_files.h"
#include "keys/tpm_retry.h"
#include "keys/tpm_tcti.h"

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

class Chip {
 public:
  // Opens nothing. The parent's saved context and public area are kept as
  // parentContextPath and parentPublicPath say, through `files`.
  // Each wait for the TPM's answer lasts at most answerLimit (TctiLoader).
  Chip(std::string tcti, std::string runtimeDir, std::string cacheHome, Files& files,
       std::chrono::milliseconds answerLimit = kTpmAnswerLimit);
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // The open context. Throws KeyServiceError when the TCTI does not open.
  ESYS_CONTEXT* esys();
  // The context if one is open, else null; opens nothing, never throws.
  ESYS_CONTEXT* openContext() const { return esys_; }

  // Returns on success. Otherwise forgets a context that can no longer be
  // trusted, so that the next call rebuilds it, and throws KeyServiceError.
  void check(TSS2_RC rc, const char* what);

  // One GetRandom, judged: none when nothing is there to answer (no device
  // node or socket, a TCTI that does not open, a link that takes no command
  // or ends before one byte of an answer, no answer within the bound)
  // or the TPM says it cannot serve at all (FAILURE, INITIALIZE, DISABLED);
  // busy for any other failure of a TPM that was reached (a code from the
  // TPM or a resource manager, a garbage or cut answer); ready otherwise.
  // Within a request in which the TPM has already answered, ready without a
  // command. Never throws.
  Availability availability();

  // The retry allowance (RetryAllowance) of the operation that starts.
  void startOperation() { retries_.startOperation(); }
  bool pauseBeforeRetry(TSS2_RC rc) { return retries_.pauseBeforeRetry(rc); }

  // The parent, made or restored at most once per context: this process's
  // saved context, the context file, the persistent key of our primary's
  // recorded name, or our primary made afresh. Throws KeyServiceError.
  ESYS_TR parent();
  // The parent, when it is known to be our primary (made in this process, or
  // named as the one recorded when it was made); otherwise our primary made
  // afresh. A key made under anything else would die with the cache.
  ESYS_TR parentForCreate();
  // The name of the parent as the TPM gave it when it was made or loaded:
  // what a Create under it names as the new key's parent, unless another
  // object has taken its handle since.
  const Bytes& parentName() const { return parentName_; }
  // The TPM said the parent's handle holds nothing (a reset, an evicted
  // key, another program's flush): forgets the handle and the persistent
  // key, sending nothing. A saved context stays: the TPM itself says, when
  // it is loaded again, whether it still holds.
  void discardParent();
  // The parent refused our authorization. Unless it is our primary made in
  // this process, makes that primary and returns true: the command is to be
  // sent again under it. False when there is nothing else to try.
  bool passOverParent();

  // The handle of the key whose wrapped form is `key`, while it is the one
  // loaded; ESYS_TR_NONE otherwise.
  ESYS_TR residentHandle(const Bytes& key) const;
  // Loads the key whose wrapped form is `key` under the parent, first
  // unloading the resident key. Nothing only when our primary, made in this
  // process and still at its handle, refused one of the key's halves (a
  // format-one code with the parameter bit); a refusal under a parent of any
  // other source is asked again under that primary. Every other failure
  // throws KeyServiceError, and the key stays usable.
  std::optional<ESYS_TR> load(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv);
  // Forgets the resident key without a command: the TPM said its handle is gone.
  void forgetResident();
  // Before a Create: behind a resource manager the resident key would ride
  // along on every command of a request that does not use it. Sweeps the
  // stale temporaries of the cache home and the runtime directory, as the
  // store sweeps its own at each create.
  void prepareCreate();

  // A second object beside the resident key (an attestation key), loaded
  // under the parent with the same verdict as load, and held until release
  // or the end of the request: the parent, it and one key fill swtpm's three
  // slots. Loading the resident key meanwhile keeps it.
  std::optional<ESYS_TR> hold(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv);
  // Its handle while it is held; ESYS_TR_NONE otherwise.
  ESYS_TR heldHandle(const Bytes& key) const;
  // Flushes the held object, if any.
  void release();
  // Forgets the held object without a command: its handle no longer holds it.
  void forgetHeld() {
    held_.clear();
    heldHandle_ = ESYS_TR_NONE;
  }
  // Unloads the resident key now.
  void unloadResident();

  // Runs a command that needs a free object slot (CreatePrimary, Create,
  // Load, ContextLoad); when the TPM has none, takes back the slots that
  // leaked copies of our objects hold and runs it once more.
  template <typename Command>
  TSS2_RC withObjectSlot(Command command) {
    const TSS2_RC rc = command();
    return rc == TPM2_RC_OBJECT_MEMORY && reclaimObjectSlots() ? command() : rc;
  }

  // CreatePrimary of `tmpl` under `hierarchy`, with an empty authValue, in a
  // free object slot as withObjectSlot makes one. Judging rc is the
  // caller's: handle and pub hold something only on success.
  TSS2_RC createPrimary(ESYS_CONTEXT* e, ESYS_TR hierarchy, const TPM2B_PUBLIC& tmpl, ESYS_TR& handle,
                        EsysPtr<TPM2B_PUBLIC>& pub);

  // Brackets one request. At its end, behind a resource manager, the parent
  // is flushed: nothing is held between requests but the resident key.
  void beginRequest();
  void endRequest();

 private:
  void drop();
  void releaseParent();
  void remakePrimary();
  bool parentStillAtItsHandle();
  bool acceptParent(ESYS_TR handle);
  bool loadPersistentParent(ESYS_CONTEXT* e);
  TPM2B_PUBLIC makePrimary(ESYS_CONTEXT* e);
  bool reclaimObjectSlots();
  // Closes the connection without a command. Behind a resource manager that
  // lets go of every object the process holds at no cost to the TPM.
  void disconnect();
  void flushParent();
  // The name of what the TPM holds at `handle` now; nothing when it holds
  // nothing there, or the link broke (then dropped). Never throws.
  std::optional<Bytes> nameAt(ESYS_TR handle);
  // Flushes `handle` when it still holds the object named `name`: behind a
  // resource manager, or when this request put it there (`seen`), that is
  // known; else the TPM is asked. Another program's object at that handle
  // is let go of without a command. Never throws; handle is none after.
  void flushIfOurs(ESYS_TR& handle, const Bytes& name, bool seen);
  bool loadSavedParent(ESYS_CONTEXT* e);
  bool loadCachedParent(ESYS_CONTEXT* e);
  void saveParent(ESYS_CONTEXT* e, const TPM2B_PUBLIC& pub);
  void noteAnswer(TSS2_RC rc);

  TctiLoader tctiLoader_;
  ParentFiles files_;
  const bool managed_;  // behind a resource manager
  TSS2_TCTI_CONTEXT* tcti_ctx_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  // The parent: its handle while loaded, where it came from, and its name as
  // the TPM gave it. The source outlives the handle as long as a way back
  // (savedParent_, persistentParent_) does.
  ESYS_TR parent_ = ESYS_TR_NONE;
  ParentSource parentSource_ = ParentSource::none;
  Bytes parentName_;
  // How this process brings the parent back after a flush or a new
  // connection without asking the TPM anything first: its context as last
  // saved, or the persistent key's ESAPI object.
  std::optional<TPMS_CONTEXT> savedParent_;
  Bytes persistentParent_;
  // The persistent key refused us once: this process no longer tries it.
  bool persistentPassedOver_ = false;
  std::optional<TPMS_CONTEXT> failedParent_;  // the last context that did not load
  bool staleContextFile_ = false;
  std::optional<ESYS_TR> loadObject(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv);
  Bytes held_;  // wrapped form of the held object; empty when none
  ESYS_TR heldHandle_ = ESYS_TR_NONE;
  Bytes heldName_;
  Bytes resident_;  // wrapped form of the loaded key; empty when none
  ESYS_TR residentHandle_ = ESYS_TR_NONE;
  Bytes residentName_;
  // Each handle was made, loaded or checked in this request: between
  // requests another program on a TPM without a resource manager may have
  // flushed it and loaded its own object there.
  bool parentSeen_ = false, residentSeen_ = false, heldSeen_ = false;
  // The TPM answered a command in this request (with anything but a code
  // that says it cannot serve at all).
  bool answered_ = false;
  RetryAllowance retries_;
};

}  // namespace qseal
