// One bare TPM shared by several programs at once, as a machine without a
// resource manager lets every program that can reach its TPM use it: their
// commands go to the TPM one at a time over one connection, and each sees
// and may flush every other's objects. (swtpm itself serves one connection
// at a time, so a host connected to it would keep every other program out.)
#pragma once

#include <string>
#include <thread>

#include "support/swtpm.h"
#include "support/temp_dir.h"

namespace qseal::testing {

class TpmMux {
 public:
  // Listens on a socket of its own and relays to `tpm`, which must outlive it.
  explicit TpmMux(const Swtpm& tpm);
  // The same for the swtpm whose command socket is `socketPath` (its control
  // socket beside it, socketPath + ".ctrl").
  explicit TpmMux(const std::string& socketPath);
  ~TpmMux();
  TpmMux(const TpmMux&) = delete;
  TpmMux& operator=(const TpmMux&) = delete;

  // "swtpm:path=D/s", for every program that shares the TPM.
  const std::string& tcti() const { return tcti_; }

 private:
  void serve();

  TempDir dir_;
  std::string upstreamPath_;
  std::string tcti_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qseal::testing
