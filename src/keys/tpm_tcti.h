// How the host reaches a TPM from a TCTI configuration string: which kind of
// route it names, whether its local endpoint exists, and the TCTI itself.
#pragma once

#include <tss2/tss2_tctildr.h>

#include <chrono>
#include <string>

namespace qseal {

// True unless the configuration reaches the TPM itself (swtpm, mssim,
// libtpms, a /dev/tpmN device): behind a resource manager every object a
// process holds is carried in and out around each of its commands. A pcap:
// wrapper is judged by what it wraps; anything not known is taken as managed.
bool behindResourceManager(const std::string& tcti);

// The longest the host waits for a resource manager to answer one command.
// ESAPI waits for ever, and a manager can stop answering with the host
// connected (tpm2-abrmd wedged by a race between peers that come and go, a
// stopped daemon, a TPM hung behind it): past this the link counts as
// broken, the request fails and the next one connects afresh. A TPM's
// slowest command that the host sends takes seconds, queued behind every
// other process's commands.
inline constexpr std::chrono::milliseconds kManagerAnswerLimit{120000};

// Maps the library of each TCTI the configuration names (a pcap: wrapper and
// what it wraps) for the life of the process, and initialises none: start-up
// calls it before the sandbox, so that every later start of the TCTI, the
// first included, finds its library and what it needs already loaded.
// Maps nothing when the device node or socket it names is not there.
void mapTctiLibraries(const std::string& tcti);

class TctiLoader {
 public:
  // answerLimit bounds each wait for an answer where the TCTI can wait for
  // a while and then give up (tabrmd); other TCTIs block as they do.
  explicit TctiLoader(std::string tcti, std::chrono::milliseconds answerLimit = kManagerAnswerLimit);

  // A new TCTI context through the loader; the caller ends it with close().
  TSS2_RC open(TSS2_TCTI_CONTEXT** out);
  // Ends a context open() made, and sets it to null.
  static void close(TSS2_TCTI_CONTEXT** context);
  // True when the configuration names a device node or socket that is not
  // there: one stat, and no TCTI loaded.
  bool endpointMissing() const;
  const std::string& endpoint() const { return endpoint_; }

 private:
  TSS2_RC openLoaded(TSS2_TCTI_CONTEXT** out);

  std::string tcti_;
  std::chrono::milliseconds answerLimit_;
  bool bounded_;          // each answer is waited for at most answerLimit_
  std::string library_;   // the TCTI's library, once mapped for good
  std::string endpoint_;  // a local path that must exist for the TPM to be there
};

}  // namespace qseal
