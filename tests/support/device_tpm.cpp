/*
 * Starts a software TPM, a mux on it, a resource manager on the mux and a FUSE server as a child
 * process, each needing the address of the one before. The child is then driven over a socketpair:
 * call() writes one command line and blocks for one answer line, and the fault hooks and stats()
 * all go through it, so calls on one object must not overlap. The child's pid also names its mount
 * namespace, which is why enter() and path() give usable results only between construction and
 * stop().
 */
#include "support/device_tpm.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace qseal::testing {
namespace {

constexpr unsigned kNoTssId = 59999;

// Looked up on first use and kept for the life of the process, so a later change of PATH has no
// effect.
const std::string& nsenterPath() {
  static const std::string path = findOnPath("nsenter");
  return path;
}

// One answer line from the server; empty when it is gone.
std::string readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    // Reads one byte at a time because no buffer survives the call: anything read past the newline
    // would be lost to the next answer.
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of stream and read errors look alike here, and a line cut short is returned as far as it
    // got.
    if (got <= 0) return line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

// The first check that fails decides the text, so a machine lacking several things reports only
// one of them.
std::string deviceFixtureMissing() {
  if (std::string(QSEAL_DEVICE_FS).empty()) return "built without libfuse3 (install libfuse3-dev and fuse3)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse (" + std::string(std::strerror(errno)) + ")";
  if (geteuid() != 0) return "not root: a mount namespace with its own /dev needs it";
  if (!resourceManagerInstalled()) return "no swtpm, tpm2-abrmd or dbus";
  if (nsenterPath().empty()) return "no nsenter";
  return "";
}

gid_t tssGid() {
  const group* g = getgrnam("tss");
  return g != nullptr ? g->gr_gid : kNoTssId;
}

uid_t tssUid() {
  const passwd* p = getpwnam("tss");
  return p != nullptr ? p->pw_uid : kNoTssId;
}

DeviceTpm::DeviceTpm(const DeviceTpmOptions& options) {
  if (options.endorsed) tpm_ = std::make_unique<EndorsedSwtpm>();
  else tpm_ = std::make_unique<Swtpm>();
  // The socket path is whatever follows "path=" to the end of the text: in "swtpm:path=/tmp/a" the
  // match is at 6, so substr(11) gives "/tmp/a".
  const std::string& tpmTcti = tpm_->tcti();
  const std::size_t path = tpmTcti.find("path=");
  if (path == std::string::npos) throw std::logic_error("not an swtpm socket: " + tpmTcti);
  mux_ = std::make_unique<TpmMux>(tpmTcti.substr(path + 5));
  ResourceManagerOptions managerOptions;
  managerOptions.tpm = mux_->tcti();
  manager_ = std::make_unique<ResourceManager>(managerOptions);

  const std::string mountPoint = dir_ / "fs";
  if (mkdir(mountPoint.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + mountPoint);
  std::vector<std::string> argvText{QSEAL_DEVICE_FS, "--mount", mountPoint, "--tpm", mux_->tcti(),
                                    "--owner", std::to_string(tssUid()), "--tss-gid", std::to_string(tssGid())};
  if (options.tpmrm0) argvText.insert(argvText.end(), {"--rm", manager_->tcti()});
  else argvText.push_back("--no-tpmrm0");
  if (!options.tpm0) argvText.push_back("--no-tpm0");
  if (options.dropPartialReads) argvText.push_back("--drop-partial");

  // Both ends are close-on-exec; the child keeps only the copy that dup2 places on descriptor 3,
  // since dup2 clears the flag on the copy.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  std::vector<char*> argv;
  // These pointers go into the strings of argvText, which must not change or be destroyed before
  // the spawn.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  EnvChanges env = manager_->env();
  env["QUORVEL_SEAL_TCTI"] = std::nullopt;
  std::vector<std::string> envText = environmentWith(env);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child must hold the only copy of this end, or readLine below would wait forever instead of
  // seeing end of stream when the child dies.
  close(pair[1]);
  if (rc != 0) {
    close(pair[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start tpm-device-fs: " + std::string(std::strerror(rc)));
  }
  control_ = pair[0];
  const std::string first = readLine(control_);
  if (first != "ready") {
    // A throwing constructor does not run the destructor, so the child has to be ended here.
    // Stopping it first also means the log is read after its last output.
    stop();
    throw std::runtime_error("tpm-device-fs did not come up: " + (first.empty() ? readText(dir_ / "log") : first));
  }
}

DeviceTpm::~DeviceTpm() { stop(); }

// Asks first, then forces: "quit" and the closed socket get five seconds to work before SIGKILL.
// Setting control_ and pid_ to -1 makes a second stop() do nothing and a later call() throw.
void DeviceTpm::stop() {
  if (control_ >= 0) {
    const char quit[] = "quit\n";
    (void)!write(control_, quit, sizeof quit - 1);
    close(control_);
    control_ = -1;
  }
  if (pid_ > 0) {
    if (!reap(pid_, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      reap(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
  }
}

std::vector<std::string> DeviceTpm::enter() const {
  return {nsenterPath(), "--mount=/proc/" + std::to_string(pid_) + "/ns/mnt", "--"};
}

std::string DeviceTpm::path(DeviceNode node) const {
  return "/proc/" + std::to_string(pid_) + "/root/dev/" + (node == DeviceNode::tpm0 ? "tpm0" : "tpmrm0");
}

EnvChanges DeviceTpm::hostEnv() { return {{"QUORVEL_SEAL_TCTI", std::nullopt}}; }

std::string DeviceTpm::tcti(DeviceNode node) {
  return node == DeviceNode::tpm0 ? "device:/dev/tpm0" : "device:/dev/tpmrm0";
}

// An empty line counts as no answer, and the test for "error" looks at the start of the line only.
std::string DeviceTpm::call(const std::string& command) {
  if (control_ < 0) throw std::logic_error("tpm-device-fs stopped");
  const std::string line = command + "\n";
  if (write(control_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("tpm-device-fs gone");
  const std::string answer = readLine(control_);
  if (answer.empty() || answer.rfind("error", 0) == 0)
    throw std::runtime_error("tpm-device-fs: " + command + ": " + (answer.empty() ? "no answer" : answer));
  return answer;
}

void DeviceTpm::stall() { call("stall"); }
void DeviceTpm::resume() { call("resume"); }

void DeviceTpm::failReads(int error, int count) {
  // Turns the errno into the word sent to the server; other values are refused before anything is
  // written.
  const char* name = error == EIO ? "EIO" : error == ETIME ? "ETIME" : nullptr;
  if (name == nullptr) throw std::invalid_argument("failReads: EIO or ETIME");
  call(std::string("fail-reads ") + name + " " + std::to_string(count));
}

void DeviceTpm::refuseOpens(DeviceNode node, int count) {
  call(std::string("refuse-opens ") + (node == DeviceNode::tpm0 ? "tpm0" : "tpmrm0") + " " + std::to_string(count));
}

DeviceTpm::Stats DeviceTpm::stats() {
  std::istringstream in(call("stats"));
  Stats s;
  std::string key;
  unsigned value;
  // Reads pairs such as "sessions 1 commands 7". Unknown keys are skipped, and the loop ends at
  // the first pair without a number, leaving the remaining fields at their defaults.
  while (in >> key >> value) {
    if (key == "opens-tpm0") s.opensTpm0 = value;
    else if (key == "opens-tpmrm0") s.opensTpmrm0 = value;
    else if (key == "tpm0-held") s.tpm0Held = value != 0;
    else if (key == "sessions") s.sessions = value;
    else if (key == "commands") s.commands = value;
  }
  return s;
}

bool DeviceTpm::waitIdle(std::chrono::milliseconds limit) {
  // Each probe is a full round trip to the server, so stats() throws rather than reports idle once
  // the server is gone.
  return waitFor(limit, [&] { return stats().sessions == 0; });
}

}  // namespace qseal::testing
