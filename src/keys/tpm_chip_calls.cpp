/*
 * Asks the TPM what sits at a handle before flushing it, so that a handle reused for another
 * program's object is let go of and not flushed.
 */
#include "keys/tpm_chip_calls.h"

#include "keys/tpm_objects.h"
#include "keys/tpm_rc.h"

namespace qseal {

std::optional<Bytes> ChipCalls::nameAt(ESYS_TR handle) {
  if (link().openContext() == nullptr || handle == ESYS_TR_NONE) return std::nullopt;
  const PublicRead read = readPublic(link().openContext(), handle);
  noteAnswer(read.rc);
  if (linkBroken(read.rc)) link().close();
  if (read.rc != TSS2_RC_SUCCESS) return std::nullopt;
  return nameBytes(*read.name);
}

void ChipCalls::flushIfOurs(TpmHandle& handle, const Bytes& name, bool seen) {
  if (!handle.held()) {
    handle = TpmHandle();
    return;
  }
  bool ours = managed() || seen;
  if (!ours) {
    const std::optional<Bytes> there = nameAt(handle.get());
    // nameAt may just have closed a broken link, so the handle is tested again before it is ended.
    if (!handle.held()) {
      handle = TpmHandle();
      return;
    }
    ours = there && !name.empty() && *there == name;
  }
  if (linkBroken(handle.end(ours ? TpmHandle::End::flush : TpmHandle::End::close))) link().close();
}

}  // namespace qseal
