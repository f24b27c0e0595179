/*
 * Runs private swtpm processes for tests, reached over a Unix socket in a temporary directory or
 * over loopback TCP. Both constructors fix the TCTI string and call start(), which spawns the
 * daemon and returns once its command socket accepts a connection, or throws. kill() and then
 * start() give a new process on the same state directory and address. A pid above 0 counts as
 * running, and start() then refuses.
 */
#include "support/swtpm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <stdexcept>
#include <vector>

namespace qseal::testing {

bool swtpmInstalled() { return !findOnPath("swtpm").empty(); }

pid_t startSwtpm(const std::string& binary, const std::string& d, const std::vector<std::string>& extra) {
  // SIGKILL gives swtpm no chance to remove its socket files, and a Unix socket cannot be bound to
  // a path that exists, so a restart here needs them gone.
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
    // Asked before the kill, since the message depends on it. The throw leaves the caller without
    // the pid, so a live child has to be ended here.
    const bool exited = hasExited(pid);
    if (!exited) killSwtpm(pid);
    throw std::runtime_error(exited ? "swtpm exited at start" : "swtpm did not come up");
  }
  return pid;
}

void killSwtpm(pid_t& pid) {
  // To ::kill, -1 means every process we may signal and 0 our own process group.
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

sockaddr_in loopback(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// SwtpmTcp serves commands on the returned port and control on the next one, so both must be free.
// A failed bind of the first costs one of 50 attempts.
unsigned freePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (a < 0) break;
    if (bind(a, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(a, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      close(a);
      continue;
    }
    const unsigned port = ntohs(address.sin_port);
    const int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in next = loopback(port + 1);
    // If the kernel gave 40000, 40001 must bind too. After 65535 the cast would wrap to port 0,
    // which binds anywhere, so that case is ruled out first.
    const bool free = port < 65535 && b >= 0 && bind(b, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0;
    if (b >= 0) close(b);
    close(a);
    if (free) return port;
  }
  throw std::runtime_error("no free pair of TCP ports");
}

bool tcpAccepts(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopback(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

SwtpmTcp::SwtpmTcp() : port_(freePortPair()), tcti_("swtpm:host=localhost,port=" + std::to_string(port_)) {
  start();
}

SwtpmTcp::~SwtpmTcp() { stopDaemon(pid_); }

void SwtpmTcp::kill() { killSwtpm(pid_); }

void SwtpmTcp::start() {
  if (pid_ > 0) throw std::logic_error("swtpm already running");
  const std::string binary = findOnPath("swtpm");
  if (binary.empty()) throw std::runtime_error("swtpm not installed");
  const std::string& d = dir_.path();
  pid_ = spawnDaemon({binary, "socket", "--tpm2", "--tpmstate", "dir=" + d, "--server",
                      "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port_), "--ctrl",
                      "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port_ + 1), "--flags",
                      "not-need-init,startup-clear"},
                     d + "/log");
  if (!waitUntil(pid_, std::chrono::seconds(10), [&] { return tcpAccepts(port_); })) {
    const bool exited = hasExited(pid_);
    if (!exited) kill();
    // For a child that exited by itself kill() was not called, and its old pid would make the next
    // start() refuse.
    pid_ = -1;
    throw std::runtime_error(exited ? "swtpm exited at start" : "swtpm did not come up");
  }
}

}  // namespace qseal::testing
