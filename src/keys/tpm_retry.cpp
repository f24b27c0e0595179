/*
 * Spends one allowance of pauses: beginRequest refills it for a whole request, startOperation only
 * outside one, and pauseBeforeRetry counts it down.
 */
#include "keys/tpm_retry.h"

#include <thread>

#include "keys/tpm_rc.h"

namespace qseal {

void RetryAllowance::beginRequest() {
  inRequest_ = true;
  left_ = kPauses;
}

void RetryAllowance::startOperation() {
  if (!inRequest_) left_ = kPauses;
}

bool RetryAllowance::pauseBeforeRetry(TSS2_RC rc) {
  if (!asksAgain(rc) || left_ <= 0) return false;
  --left_;
  std::this_thread::sleep_for(kPause);
  return true;
}

}  // namespace qseal
