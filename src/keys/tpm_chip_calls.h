// What the Chip's rooms (its parent, the objects it holds) ask of the Chip
// that composes them: the connection, the verdict on a TPM code (a broken
// link closes the connection, and with it every room's objects), the retry
// allowance of the operation under way, and a free object slot.
#pragma once

#include <tss2/tss2_esys.h>

#include <optional>

#include "bytes.h"
#include "keys/tpm_link.h"

namespace qseal {

class ChipCalls {
 public:
  virtual TpmLink& link() = 0;
  // Behind a resource manager: every object this process loads is its own,
  // and goes with the connection.
  virtual bool managed() const = 0;
  // Returns on success. Otherwise closes a connection that can no longer be
  // trusted, so that the next call opens a fresh one, and throws
  // KeyServiceError.
  virtual void check(TSS2_RC rc, const char* what) = 0;
  // An answer that the TPM cannot serve at all leaves the request's later
  // availability query to ask afresh, and find none.
  virtual void noteAnswer(TSS2_RC rc) = 0;
  virtual void startOperation() = 0;
  virtual bool pauseBeforeRetry(TSS2_RC rc) = 0;
  // Takes back the slots that leaked copies of our objects hold; true when
  // any was freed.
  virtual bool reclaimObjectSlots() = 0;

  // Runs a command that needs a free object slot (CreatePrimary, Create,
  // Load, ContextLoad); when the TPM has none, takes back what
  // reclaimObjectSlots can and runs it once more.
  template <typename Command>
  TSS2_RC withObjectSlot(Command command) {
    const TSS2_RC rc = command();
    return rc == TPM2_RC_OBJECT_MEMORY && reclaimObjectSlots() ? command() : rc;
  }

  // The name of what the TPM holds at `handle` now; nothing when it holds
  // nothing there, or the link broke (then closed). Never throws.
  std::optional<Bytes> nameAt(ESYS_TR handle);
  // Flushes `handle` when it still holds the object named `name`: behind a
  // resource manager, or when this request put it there (`seen`), that is
  // known; else the TPM is asked. Another program's object at that handle
  // is let go of without a command. Never throws; `handle` holds nothing
  // after.
  void flushIfOurs(TpmHandle& handle, const Bytes& name, bool seen);

 protected:
  ~ChipCalls() = default;
};

}  // namespace qseal
