// How often the host asks a TPM again, and when. An attacker who can make
// the TPM answer "ask again" (another program's load on it, a resource
// manager in between) costs a request at most kPauses pauses of kPause each
// beyond ESAPI's own immediate resubmissions; one who can take our objects'
// handles costs a command at most kResends more sends.
#pragma once

#include <tss2/tss2_common.h>

#include <chrono>

namespace qseal {

class RetryAllowance {
 public:
  static constexpr int kPauses = 2;
  static constexpr std::chrono::milliseconds kPause{50};
  // A command sent again after a reason to (a slot taken back, a parent
  // found gone), at most this many times.
  static constexpr int kResends = 2;

  // Within a request every operation shares one allowance.
  void beginRequest();
  void endRequest() { inRequest_ = false; }
  bool inRequest() const { return inRequest_; }
  // Outside a request each operation has its own.
  void startOperation();
  // After ESAPI's own resubmissions gave up on a TPM that asks to be asked
  // again: waits kPause and says to try once more, while the allowance
  // lasts. False (and no wait) for any other code.
  bool pauseBeforeRetry(TSS2_RC rc);

 private:
  bool inRequest_ = false;
  int left_ = 0;
};

}  // namespace qseal
