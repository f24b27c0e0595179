/*
 * Composes the connection, the parent and the held objects into one Chip. beginRequest and
 * endRequest bracket a request: both clear what was seen, and the end also releases the held
 * object.
 */
#include "keys/tpm_chip.h"

#include <utility>

#include "keys/tpm_rc.h"

namespace qseal {

Chip::Chip(std::string tcti, std::string runtimeDir, std::string cacheHome, Files& files,
           std::chrono::milliseconds answerLimit)
    : link_(tcti, answerLimit),
      files_(tcti, std::move(runtimeDir), std::move(cacheHome), files),
      managed_(behindResourceManager(tcti)),
      primary_(*this, files_),
      objects_(*this, primary_) {}

Chip::~Chip() {
  if (!managed_) {
    // These flushes are commands, so they run while the link is still open; close comes last.
    objects_.release();
    objects_.unloadResident();
    primary_.flush();  // a persistent key is only let go
  }
  link_.close();
}

TpmHandle::TpmHandle(Chip& chip, ESYS_TR handle, End end) : TpmHandle(chip.link(), handle, end) {}

void Chip::check(TSS2_RC rc, const char* what) {
  // Noted before the success return, so that the link learns of good answers as well as bad ones.
  noteAnswer(rc);
  if (rc == TSS2_RC_SUCCESS) return;
  if (linkBroken(rc)) link_.close();
  tpmFault(what, rc);
}

void Chip::prepareCreate() {
  files_.sweepTemporaries();
  if (managed_) objects_.unloadResident();
}

void Chip::forgetSeen() {
  primary_.forgetSeen();
  objects_.forgetSeen();
}

void Chip::beginRequest() {
  retries_.beginRequest();
  link_.forgetAnswer();
  forgetSeen();
}

void Chip::endRequest() {
  objects_.release();
  retries_.endRequest();
  link_.forgetAnswer();
  forgetSeen();
  if (managed_) primary_.flush();
}

}  // namespace qseal
