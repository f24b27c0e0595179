/*
 * Starts child processes with posix_spawn, watches them and ends them by pid. Argument and
 * environment lists are first built as owned strings and then viewed as the null-terminated
 * pointer arrays that the call takes. stopDaemon relies on reap, which polls hasExited, so a pid
 * is collected without ever blocking in waitpid; captureOutput instead reads its child to the end
 * and then waits for it.
 */
#include "support/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qseal::testing {

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  // With "/usr/bin:/bin" (13 characters) at goes 0, 9, 14: the last element ends at the string's
  // end, and end + 1 then stops the loop. An empty element has end == at and is skipped, not taken
  // as the current directory.
  while (at <= all.size()) {
    std::size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    std::string candidate = all.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

std::vector<std::string> environmentWith(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Each changed name is left out here, whether it is to be set or removed, so the values added
    // below never stand beside an inherited one.
    if (changes.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

namespace {

// The result points into the strings of texts, which must outlive it and stay unmodified until the
// spawn is done.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t spawnDaemon(const std::vector<std::string>& args, const std::string& log, const EnvChanges& env) {
  static const std::string setpriv = findOnPath("setpriv");
  std::vector<std::string> copy;
  // setpriv executes the program in its own process, so the pid returned is the daemon's and not
  // that of a wrapper.
  if (!setpriv.empty()) copy = {setpriv, "--pdeathsig", "KILL", "--"};
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(copy);
  std::vector<std::string> envText = environmentWith(env);
  std::vector<char*> envp = pointers(envText);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of the log as descriptor 1: stderr then shares that open file and its
  // append mode.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

std::optional<std::string> captureOutput(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> copy = args;
  std::vector<char*> argv = pointers(copy);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or the read loop below would never see end of
  // file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  ssize_t got;
  // Drained before waitpid: a child that writes more than the pipe holds would block, and waiting
  // for it first would never end.
  while ((got = read(out[0], buf, sizeof buf)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

bool hasExited(pid_t pid) {
  int status = 0;
  pid_t got = waitpid(pid, &status, WNOHANG);
  // ECHILD means that the pid was already collected by an earlier call, so asking again about a
  // finished child still gives true.
  return got == pid || (got < 0 && errno == ECHILD);
}

bool reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!hasExited(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    sleepBriefly();
  }
  return true;
}

void stopDaemon(pid_t pid) {
  // A pid of 0 or -1 would make kill() signal a process group or every process within reach.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!reap(pid, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(5));
  }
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

void sleepBriefly() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

}  // namespace qseal::testing
