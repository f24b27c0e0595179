// One TPM reached through one TCTI configuration, shared by the service and
// its keys: the rooms that each keep one job, composed. The connection
// (TpmLink), the parent and its caches (TpmPrimary, its files through
// ParentFiles), the objects held beside it and the slots taken back
// (HeldObjects), the retry allowance (RetryAllowance). What the Chip adds is
// the verdict on a code (a broken link closes the connection, and with it
// every room's objects) and the request's brackets.
#pragma once

#include <tss2/tss2_esys.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "files.h"
#include "keys/key_service.h"
#include "keys/tpm_chip_calls.h"
#include "keys/tpm_held.h"
#include "keys/tpm_link.h"
#include "keys/tpm_objects.h"
#include "keys/tpm_parent_files.h"
#include "keys/tpm_primary.h"
#include "keys/tpm_retry.h"
#include "keys/tpm_tcti.h"

namespace qseal {

class Chip : private ChipCalls {
 public:
  // Opens nothing. The parent's saved context and public area are kept as
  // ParentFiles says, through `files`. Each wait for the TPM's answer lasts
  // at most answerLimit (TctiLoader).
  Chip(std::string tcti, std::string runtimeDir, std::string cacheHome, Files& files,
       std::chrono::milliseconds answerLimit = kTpmAnswerLimit);
  // Behind a resource manager closing the connection is enough; elsewhere
  // what the TPM still holds of ours is flushed first.
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // The connection's (TpmLink): the open context, opened now if none is
  // (throws KeyServiceError when the TCTI does not open); the context if one
  // is open, never opening one; the count of contexts opened.
  TpmLink& link() override { return link_; }
  ESYS_CONTEXT* esys() { return link_.esys(); }
  ESYS_CONTEXT* openContext() const { return link_.openContext(); }
  std::uint64_t connection() const { return link_.connection(); }

  // Returns on success. Otherwise closes a connection that can no longer be
  // trusted, so that the next call opens a fresh one, and throws
  // KeyServiceError.
  void check(TSS2_RC rc, const char* what) override;

  // TpmLink::availability under this Chip's retry allowance.
  Availability availability() { return link_.availability(retries_); }

  // The retry allowance (RetryAllowance) of the operation that starts.
  void startOperation() override { retries_.startOperation(); }
  bool pauseBeforeRetry(TSS2_RC rc) override { return retries_.pauseBeforeRetry(rc); }

  // The parent's (TpmPrimary): get, forCreate, name, discard, passOver.
  ESYS_TR parent() { return primary_.get(); }
  ESYS_TR parentForCreate() { return primary_.forCreate(); }
  const Bytes& parentName() const { return primary_.name(); }
  void discardParent() { primary_.discard(); }
  bool passOverParent() { return primary_.passOver(); }

  // The held objects' (HeldObjects).
  ESYS_TR residentHandle(const Bytes& key) const { return objects_.residentHandle(key); }
  std::optional<ESYS_TR> load(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
    return objects_.load(key, pub, priv);
  }
  void forgetResident() { objects_.forgetResident(); }
  void unloadResident() { objects_.unloadResident(); }
  std::optional<ESYS_TR> hold(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
    return objects_.hold(key, pub, priv);
  }
  ESYS_TR heldHandle(const Bytes& key) const { return objects_.heldHandle(key); }
  bool holdsObjects() const { return objects_.takesSlots(); }
  void release() { objects_.release(); }
  void forgetHeld() { objects_.forgetHeld(); }

  // Before a Create: sweeps the stale temporaries of the cache home and the
  // runtime directory, as the store sweeps its own at each create; and
  // behind a resource manager unloads the resident key, which would ride
  // along on every command of a request that does not use it.
  void prepareCreate();

  using ChipCalls::withObjectSlot;
  // createPrimary (tpm_primary.h) on this Chip.
  TSS2_RC createPrimary(ESYS_CONTEXT* e, ESYS_TR hierarchy, const TPM2B_PUBLIC& tmpl, ESYS_TR& handle,
                        EsysPtr<TPM2B_PUBLIC>& pub) {
    return qseal::createPrimary(*this, e, hierarchy, tmpl, handle, pub);
  }

  // Brackets one request. At its end the held object is released, and
  // behind a resource manager the parent is flushed: nothing is held
  // between requests but the resident key.
  void beginRequest();
  void endRequest();

 private:
  bool managed() const override { return managed_; }
  void noteAnswer(TSS2_RC rc) override { link_.noteAnswer(rc, retries_.inRequest()); }
  bool reclaimObjectSlots() override { return objects_.reclaimSlots(); }
  void forgetSeen();

  // Declared first: every room's handles end on it.
  TpmLink link_;
  ParentFiles files_;
  const bool managed_;  // behind a resource manager
  RetryAllowance retries_;
  TpmPrimary primary_;
  HeldObjects objects_;
};

}  // namespace qseal
