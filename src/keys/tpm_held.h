// The objects the Chip holds beside its parent: the one key kept loaded (the
// last one used) and a second object held for one request (an attestation
// key), each loaded under the parent with one verdict on a refusal; and the
// object slots taken back from copies of our objects that hosts which died
// left behind on a TPM without a resource manager. At most the parent and
// two objects are loaded at any moment: swtpm has three object slots.
#pragma once

#include <tss2/tss2_esys.h>

#include <optional>

#include "bytes.h"
#include "keys/tpm_chip_calls.h"
#include "keys/tpm_link.h"
#include "keys/tpm_primary.h"

namespace qseal {

// A key loaded under the parent: named by its wrapped form, its handle
// (closed only, when it goes: a flush goes through flushIfOurs), its name,
// and whether this request put it there or checked it (between requests
// another program on a TPM without a resource manager may have flushed it
// and loaded its own object at that handle).
struct LoadedObject {
  Bytes key;
  TpmHandle handle;
  Bytes name;
  bool seen = false;

  bool loaded() const { return handle.held(); }
  ESYS_TR handleOf(const Bytes& wrapped) const {
    return !wrapped.empty() && key == wrapped && loaded() ? handle.get() : ESYS_TR_NONE;
  }
  // Forgets it, sending nothing.
  void clear() {
    key.clear();
    handle.end(TpmHandle::End::close);
  }
};

class HeldObjects {
 public:
  HeldObjects(ChipCalls& chip, TpmPrimary& parent) : chip_(chip), parent_(parent) {}
  HeldObjects(const HeldObjects&) = delete;
  HeldObjects& operator=(const HeldObjects&) = delete;

  // The handle of the key whose wrapped form is `key`, while it is the one
  // loaded; ESYS_TR_NONE otherwise.
  ESYS_TR residentHandle(const Bytes& key) const { return resident_.handleOf(key); }
  // Loads the key whose wrapped form is `key` under the parent, first
  // unloading the resident key. Nothing only when our primary, made in this
  // process and still at its handle, refused one of the key's halves (a
  // format-one code with the parameter bit); a refusal under a parent of any
  // other source is asked again under that primary. Every other failure
  // throws KeyServiceError, and the key stays usable.
  std::optional<ESYS_TR> load(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv);
  // Forgets the resident key without a command: the TPM said its handle is
  // gone. Closed in ESAPI: the TPM may hold another program's object there,
  // and a stale ESAPI object would shadow that handle.
  void forgetResident() { resident_.clear(); }
  // Unloads the resident key now, if the TPM still holds it.
  void unloadResident();

  // A second object beside the resident key, loaded as load does and held
  // until release or the end of the request. Loading the resident key
  // meanwhile keeps it.
  std::optional<ESYS_TR> hold(const Bytes& key, const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv);
  ESYS_TR heldHandle(const Bytes& key) const { return held_.handleOf(key); }
  // Whether a held or a resident object takes a slot now.
  bool takesSlots() const { return held_.loaded() || resident_.loaded(); }
  // Flushes the held object, if any and if the TPM still holds it.
  void release();
  // Forgets the held object without a command: its handle no longer holds it.
  void forgetHeld() { held_.clear(); }

  // Between requests nothing loaded counts as seen.
  void forgetSeen() { resident_.seen = held_.seen = false; }

  // Flushes two kinds of transient object only: copies of our primary, and
  // keys of the host's own kinds that are children of our primary (see the
  // definition). This process's own parent, resident key and held object
  // are left alone. True when anything was flushed. Nothing behind a
  // resource manager.
  bool reclaimSlots();

 private:
  // The loaded key, made to be closed only.
  std::optional<TpmHandle> loadObject(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv);

  ChipCalls& chip_;
  TpmPrimary& parent_;
  LoadedObject held_;
  LoadedObject resident_;
};

}  // namespace qseal
