#include "support/swtpm.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace qseal::testing {
namespace {

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= all.size()) {
    std::size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    std::string candidate = all.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

bool socketAccepts(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Reaps pid, waiting at most `limit`; true when it is gone.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

bool swtpmInstalled() { return !findOnPath("swtpm").empty(); }

Swtpm::Swtpm() : tcti_("swtpm:path=" + dir_.path() + "/s") { start(); }

Swtpm::~Swtpm() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(5));
  }
}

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
  std::vector<std::string> args = {binary,
                                   "socket",
                                   "--tpm2",
                                   "--tpmstate",
                                   "dir=" + d,
                                   "--server",
                                   "type=unixio,path=" + d + "/s",
                                   "--ctrl",
                                   "type=unixio,path=" + d + "/s.ctrl",
                                   "--flags",
                                   "not-need-init,startup-clear",
                                   "--pid",
                                   "file=" + d + "/pid"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (d + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start swtpm: " + std::string(std::strerror(rc)));
  pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!socketAccepts(d + "/s")) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("swtpm exited at start");
    }
    if (std::chrono::steady_clock::now() > until) {
      kill();
      throw std::runtime_error("swtpm did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qseal::testing
