// How the host reaches a TPM from a TCTI configuration string: which kind of
// route it names, whether its local endpoint exists, and the TCTI itself.
#pragma once

#include <tss2/tss2_tctildr.h>

#include <string>

namespace qseal {

// True unless the configuration reaches the TPM itself (swtpm, mssim,
// libtpms, a /dev/tpmN device): behind a resource manager every object a
// process holds is carried in and out around each of its commands. A pcap:
// wrapper is judged by what it wraps; anything not known is taken as managed.
bool behindResourceManager(const std::string& tcti);

class TctiLoader {
 public:
  explicit TctiLoader(std::string tcti);

  // A new TCTI context through the loader; the caller finalizes it.
  TSS2_RC open(TSS2_TCTI_CONTEXT** out);
  // True when the configuration names a device node or socket that is not
  // there: one stat, and no TCTI loaded.
  bool endpointMissing() const;
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string tcti_;
  std::string library_;   // the TCTI's library, once mapped for good
  std::string endpoint_;  // a local path that must exist for the TPM to be there
};

}  // namespace qseal
