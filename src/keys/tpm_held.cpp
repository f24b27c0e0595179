// The objects held beside the parent, and what is taken back of what hosts
// that died left behind: object slots in a TPM without a resource manager,
// held by copies of our objects (left by a host killed between two
// requests, or a flush the TPM refused).
#include "keys/tpm_held.h"

#include <algorithm>
#include <utility>

#include "bytes.h"
#include "crypto.h"
#include "keys/tpm_key_service.h"
#include "keys/tpm_objects.h"
#include "keys/tpm_retry.h"
#include "keys/tpm_rc.h"
#include "keys/tpm_templates.h"

namespace qseal {
namespace {

// The TPM's qualified name of an object under a parent whose qualified name
// is `parent` (a hierarchy's is its handle): SHA-256, the name algorithm of
// every object we make, over the parent's qualified name and the object's name.
Bytes qualifiedNameUnder(const Bytes& parent, const Bytes& name) {
  Bytes both = parent;
  both.insert(both.end(), name.begin(), name.end());
  return hashedName(TPM2_ALG_SHA256, both);
}

}  // namespace

std::optional<ESYS_TR> HeldObjects::load(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  unloadResident();
  std::optional<TpmHandle> handle = loadObject(pub, priv);
  if (!handle) return std::nullopt;
  resident_ = LoadedObject{key, std::move(*handle), nameOf(pub.publicArea), true};
  // No request loads twice: behind a resource manager the parent would
  // only ride along on the Sign that follows. A held object's request
  // loads again, and the parent goes at its end.
  if (chip_.managed() && !held_.loaded()) parent_.flush();
  return resident_.handle.get();
}

std::optional<ESYS_TR> HeldObjects::hold(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  if (heldHandle(key) != ESYS_TR_NONE) return held_.handle.get();
  release();
  std::optional<TpmHandle> handle = loadObject(pub, priv);
  if (!handle) return std::nullopt;
  held_ = LoadedObject{key, std::move(*handle), nameOf(pub.publicArea), true};
  return held_.handle.get();
}

void HeldObjects::release() {
  held_.key.clear();
  chip_.flushIfOurs(held_.handle, held_.name, held_.seen);
}

void HeldObjects::unloadResident() {
  // A flush, not a new connection, on every route: a TCTI's start costs
  // more than a command (a device TCTI's probe, a second on older drivers).
  resident_.key.clear();
  chip_.flushIfOurs(resident_.handle, resident_.name, resident_.seen);
}

std::optional<TpmHandle> HeldObjects::loadObject(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  chip_.startOperation();
  bool remade = false;
  for (int attempt = 0;; ++attempt) {
    ESYS_TR under = parent_.get();
    ESYS_TR handle = ESYS_TR_NONE;
    TSS2_RC rc = Esys_Load(chip_.link().openContext(), under, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv,
                           &pub, &handle);
    if (rc == TSS2_RC_SUCCESS) {
      chip_.noteAnswer(rc);
      return TpmHandle(chip_.link(), handle, TpmHandle::End::close);
    }
    const bool mayResend = attempt < RetryAllowance::kResends;
    if (mayResend && rc == TPM2_RC_OBJECT_MEMORY && reclaimSlots()) continue;
    if (mayResend && handleGone(rc)) {
      parent_.discard();  // the TPM was reset, or the persistent key evicted
      continue;
    }
    if (chip_.pauseBeforeRetry(rc)) continue;
    // Under a parent we did not make, neither a refused key nor a refused
    // authorization says anything about the key: ask our own primary.
    if ((aboutParameter(rc) || authFailed(rc)) && parent_.source() != ParentSource::made && !remade) {
      parent_.remake();
      remade = true;
      continue;
    }
    // Our primary refused one of the key's halves: no later attempt under
    // it will change that, unless another program has meanwhile flushed
    // it and something else sits at its handle (a TPM without a manager).
    if (aboutParameter(rc) && parent_.source() == ParentSource::made) {
      chip_.noteAnswer(rc);
      if (parent_.stillAtItsHandle()) return std::nullopt;
      if (mayResend) {
        parent_.discard();
        continue;
      }
    }
    chip_.check(rc, "Load");
  }
}

// Flushes two kinds of transient object only: copies of our primary (the
// same name: the same key, whoever loaded it), and keys of the host's own
// kinds whose qualified name shows them to be children of our primary. The
// first can only be ours; a key of the second kind may be another program's
// made under the same primary from the same template (README says so): a
// host that still uses an object flushed here finds its handle gone, or its
// signature not verifying, and loads its key again. This process's own
// parent, resident key and held attestation key are left alone. True when
// anything was flushed.
bool HeldObjects::reclaimSlots() {
  ESYS_CONTEXT* e = chip_.link().openContext();
  if (chip_.managed() || e == nullptr) return false;
  const Bytes primary = parent_.ourName();
  if (primary.empty()) return false;
  const TPM2_HANDLE owner = TPM2_RH_OWNER;
  const Bytes ownerName{static_cast<std::uint8_t>(owner >> 24), static_cast<std::uint8_t>(owner >> 16),
                        static_cast<std::uint8_t>(owner >> 8), static_cast<std::uint8_t>(owner)};
  const Bytes primaryQualified = qualifiedNameUnder(ownerName, primary);

  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw = nullptr;
  TSS2_RC rc = Esys_GetCapability(e, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                  TPM2_TRANSIENT_FIRST, TPM2_MAX_CAP_HANDLES, &more, &raw);
  EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
  if (linkBroken(rc)) chip_.check(rc, "GetCapability");
  if (rc != TSS2_RC_SUCCESS) return false;
  TPM2_HANDLE live[3] = {0, 0, 0};
  const ESYS_TR mine[3] = {parent_.loaded(), resident_.loaded() ? resident_.handle.get() : ESYS_TR_NONE,
                           held_.loaded() ? held_.handle.get() : ESYS_TR_NONE};
  for (int i = 0; i < 3; ++i)
    if (mine[i] != ESYS_TR_NONE) Esys_TR_GetTpmHandle(e, mine[i], &live[i]);
  bool flushed = false;
  const TPML_HANDLE& handles = data->data.handles;
  for (UINT32 i = 0; i < handles.count; ++i) {
    if (std::find(std::begin(live), std::end(live), handles.handle[i]) != std::end(live)) continue;
    ESYS_TR found = ESYS_TR_NONE;
    rc = Esys_TR_FromTPMPublic(e, handles.handle[i], ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &found);
    // ESAPI refuses a handle it knows already: one of this process's own.
    if (tctiFailed(rc)) chip_.check(rc, "ReadPublic");
    if (rc != TSS2_RC_SUCCESS) continue;
    TpmHandle other(chip_.link(), found, TpmHandle::End::close);
    const PublicRead read = readPublic(e, other.get());
    if (linkBroken(read.rc)) chip_.check(read.rc, "ReadPublic");
    const bool ours = read.rc == TSS2_RC_SUCCESS &&
                      (nameBytes(*read.name) == primary ||
                       (isHostKeyKind(read.pub->publicArea) &&
                        nameBytes(*read.qualified) == qualifiedNameUnder(primaryQualified, nameBytes(*read.name))));
    rc = other.end(ours ? TpmHandle::End::flush : TpmHandle::End::close);
    if (!ours) continue;
    if (linkBroken(rc)) chip_.check(rc, "FlushContext");
    flushed = flushed || rc == TSS2_RC_SUCCESS;
  }
  return flushed;
}

}  // namespace qseal
