// A stand-in for the wire between a host and its swtpm: a Unix socket that
// relays the TPM command stream to swtpm's own socket and answers one chosen
// command wrongly, chosen by its command code and by which of its
// occurrences it is. Faulted commands never reach the TPM (but for a lost
// answer), so its state is what it would be had the command been lost on
// the way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace qseal::testing {

enum class WireFault {
  none,
  code,     // a well-formed answer carrying `rc`, nothing else
  shortAnswer,  // an answer whose length is less than its own header's
  cut,      // the first bytes of an answer, then the connection is closed
  garbage,  // bytes that are no answer at all (a tag that is no tag)
  stall,    // the true answer, after `stall`
  stallMidAnswer,  // the true answer's header, then `stall`, then the rest:
                   // a TPM that stops halfway through an answer
  lost,     // the TPM runs the command, and its answer is lost with the
            // connection: what it made or loaded stays in it
};

struct FaultPlan {
  std::uint32_t command = 0;  // TPM2_CC_*
  int occurrence = 1;         // the first faulted one, counted from 1 since arm()
  int count = 1;              // how many in a row from there
  WireFault fault = WireFault::none;
  std::uint32_t rc = 0;                    // for WireFault::code
  std::chrono::milliseconds stall{300};    // for WireFault::stall
};

class TpmFaultProxy {
 public:
  // Relays to the swtpm listening at upstreamSocket (and its control channel
  // at upstreamSocket + ".ctrl", untouched); serves one connection at a
  // time, as swtpm does.
  explicit TpmFaultProxy(std::string upstreamSocket);
  ~TpmFaultProxy();
  TpmFaultProxy(const TpmFaultProxy&) = delete;
  TpmFaultProxy& operator=(const TpmFaultProxy&) = delete;

  // "swtpm:path=<the proxy's socket>".
  const std::string& tcti() const { return tcti_; }

  // From now on, faults as `plan` says; the counts start again.
  void arm(const FaultPlan& plan);
  // How many commands of this code came in since arm(), faulted or not.
  int seen(std::uint32_t command) const;
  // How many answers were faulted since arm().
  int faulted() const;

 private:
  void serve();
  void relay(int client);
  void serveControl();

  TempDir dir_;
  std::string upstream_;
  std::string path_;
  std::string tcti_;
  int listener_ = -1;
  int controlListener_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  FaultPlan plan_;
  std::map<std::uint32_t, int> seen_;
  int faulted_ = 0;
  std::thread thread_;
  std::thread controlThread_;
};

}  // namespace qseal::testing
