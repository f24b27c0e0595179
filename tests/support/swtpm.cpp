#include "support/swtpm.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace qseal::testing {

bool swtpmInstalled() { return !findOnPath("swtpm").empty(); }

pid_t startSwtpm(const std::string& binary, const std::string& d, const std::vector<std::string>& extra) {
  unlink((d + "/s").c_str());
  unlink((d + "/s.ctrl").c_str());
  // Foreground, not --daemon: daemonised, it answered CreatePrimary with
  // TPM_RC_FAILURE on these machines.
  std::vector<std::string> argv{binary, "socket", "--tpm2", "--tpmstate", "dir=" + d, "--server",
                                "type=unixio,path=" + d + "/s", "--ctrl", "type=unixio,path=" + d + "/s.ctrl",
                                "--flags", "not-need-init,startup-clear"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_t pid = spawnDaemon(argv, d + "/log");
  if (!waitUntil(pid, std::chrono::seconds(10), [&] { return socketAccepts(d + "/s"); })) {
    const bool exited = hasExited(pid);
    if (!exited) killSwtpm(pid);
    throw std::runtime_error(exited ? "swtpm exited at start" : "swtpm did not come up");
  }
  return pid;
}

void killSwtpm(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  reap(pid, std::chrono::seconds(5));
  pid = -1;
}

Swtpm::Swtpm() : tcti_("swtpm:path=" + dir_.path() + "/s") { start(); }

Swtpm::~Swtpm() { stopDaemon(pid_); }

void Swtpm::kill() { killSwtpm(pid_); }

void Swtpm::start() {
  if (pid_ > 0) throw std::logic_error("swtpm already running");
  const std::string binary = findOnPath("swtpm");
  if (binary.empty()) throw std::runtime_error("swtpm not installed");
  pid_ = startSwtpm(binary, dir_.path(), {"--pid", "file=" + dir_.path() + "/pid"});
}

}  // namespace qseal::testing
