// What the Chip takes back of what hosts that died left behind: object slots
// in a TPM without a resource manager, held by copies of our objects (left
// by a host killed between two requests, or a flush the TPM refused).
#include <algorithm>

#include "bytes.h"
#include "crypto.h"
#include "keys/tpm_chip.h"
#include "keys/tpm_key_service.h"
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

// Flushes two kinds of transient object only: copies of our primary (the
// same name: the same key, whoever loaded it), and keys of the host's own
// kinds whose qualified name shows them to be children of our primary. The
// first can only be ours; a key of the second kind may be another program's
// made under the same primary from the same template (README says so): a
// host that still uses an object flushed here finds its handle gone, or its
// signature not verifying, and loads its key again. This process's own
// parent, resident key and held attestation key are left alone. True when
// anything was flushed.
bool Chip::reclaimObjectSlots() {
  if (managed_ || esys_ == nullptr) return false;
  Bytes primary = parentName_;
  if (primary.empty()) primary = files_.recordedName().value_or(Bytes());
  if (primary.empty()) return false;
  const TPM2_HANDLE owner = TPM2_RH_OWNER;
  const Bytes ownerName{static_cast<std::uint8_t>(owner >> 24), static_cast<std::uint8_t>(owner >> 16),
                        static_cast<std::uint8_t>(owner >> 8), static_cast<std::uint8_t>(owner)};
  const Bytes primaryQualified = qualifiedNameUnder(ownerName, primary);

  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw = nullptr;
  TSS2_RC rc = Esys_GetCapability(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                  TPM2_TRANSIENT_FIRST, TPM2_MAX_CAP_HANDLES, &more, &raw);
  EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
  if (linkBroken(rc)) check(rc, "GetCapability");
  if (rc != TSS2_RC_SUCCESS) return false;
  TPM2_HANDLE live[3] = {0, 0, 0};
  if (parent_ != ESYS_TR_NONE) Esys_TR_GetTpmHandle(esys_, parent_, &live[0]);
  if (residentHandle_ != ESYS_TR_NONE) Esys_TR_GetTpmHandle(esys_, residentHandle_, &live[1]);
  if (heldHandle_ != ESYS_TR_NONE) Esys_TR_GetTpmHandle(esys_, heldHandle_, &live[2]);
  bool flushed = false;
  const TPML_HANDLE& handles = data->data.handles;
  for (UINT32 i = 0; i < handles.count; ++i) {
    if (std::find(std::begin(live), std::end(live), handles.handle[i]) != std::end(live)) continue;
    ESYS_TR other = ESYS_TR_NONE;
    rc = Esys_TR_FromTPMPublic(esys_, handles.handle[i], ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &other);
    // ESAPI refuses a handle it knows already: one of this process's own.
    if (tctiFailed(rc)) check(rc, "ReadPublic");
    if (rc != TSS2_RC_SUCCESS) continue;
    const PublicRead read = readPublic(esys_, other);
    if (linkBroken(read.rc)) check(read.rc, "ReadPublic");
    const bool ours = read.rc == TSS2_RC_SUCCESS &&
                      (nameBytes(*read.name) == primary ||
                       (isHostKeyKind(read.pub->publicArea) &&
                        nameBytes(*read.qualified) == qualifiedNameUnder(primaryQualified, nameBytes(*read.name))));
    if (!ours) {
      Esys_TR_Close(esys_, &other);
      continue;
    }
    rc = Esys_FlushContext(esys_, other);
    if (linkBroken(rc)) check(rc, "FlushContext");
    flushed = flushed || rc == TSS2_RC_SUCCESS;
  }
  return flushed;
}

}  // namespace qseal
