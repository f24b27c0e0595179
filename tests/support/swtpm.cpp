#include "support/swtpm.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace qseal::testing {

bool swtpmInstalled() { return !findOnPath("swtpm").empty(); }

Swtpm::Swtpm() : tcti_("swtpm:path=" + dir_.path() + "/s") { start(); }

Swtpm::~Swtpm() { stopDaemon(pid_); }

void Swtpm::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

void Swtpm::start() {
  if (pid_ > 0) throw std::logic_error("swtpm already running");
  const std::string binary = findOnPath("swtpm");
  if (binary.empty()) throw std::runtime_error("swtpm not installed");
  const std::string& d = dir_.path();
  unlink((d + "/s").c_str());
  unlink((d + "/s.ctrl").c_str());
  // Foreground, not --daemon: daemonised, it answered CreatePrimary with
  // TPM_RC_FAILURE on these machines.
  pid_ = spawnDaemon({binary, "socket", "--tpm2", "--tpmstate", "dir=" + d, "--server", "type=unixio,path=" + d + "/s",
                      "--ctrl", "type=unixio,path=" + d + "/s.ctrl", "--flags", "not-need-init,startup-clear",
                      "--pid", "file=" + d + "/pid"},
                     d + "/log");
  if (!waitUntil(pid_, std::chrono::seconds(10), [&] { return socketAccepts(d + "/s"); })) {
    const bool exited = hasExited(pid_);
    if (!exited) kill();
    pid_ = -1;
    throw std::runtime_error(exited ? "swtpm exited at start" : "swtpm did not come up");
  }
}

}  // namespace qseal::testing
