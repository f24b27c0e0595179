// Runs the real quorvel-seal binary over pipes, the way a browser does.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qseal::testing {

// One request frame: 4-byte native-order length, then the body.
std::string frame(const std::string& body);
// Splits a stream of answer frames; a trailing partial frame is an error.
std::vector<std::string> unframe(const std::string& stream);

struct HostRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The longest a test waits on one host: for one answer, or for a whole
// runHost. A host that takes longer is hung (on the TPM, on a resource
// manager, on its input); it is killed, and the test fails at once, saying
// so, instead of when the test runner's own limit comes minutes later.
// Below GDBus's 25 s, the wait of a host whose manager no longer takes
// connections, so that each such wait fails the test too.
inline constexpr std::chrono::seconds kHostWaitLimit{20};

// What a test sees of a host that gave no answer within kHostWaitLimit.
struct HostHung : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Environment changes for the child: a value sets the variable, nullopt
// removes it; everything else is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// How the host is started.
struct StartOptions {
  // The test process ignores SIGPIPE, so that writing to a host that is gone
  // fails instead of killing the test, and a child inherits that. When true,
  // the host starts with every signal at its default and none blocked, as a
  // browser may start it.
  bool defaultSignals = false;
  // Its stdin handed over with O_NONBLOCK set.
  bool nonBlockingIn = false;
  // Its stdout handed over with O_NONBLOCK set, a pipe of one page, so that
  // a larger frame fills it.
  bool nonBlockingOut = false;
  // A command that runs the binary (it and the arguments follow), such as
  // DeviceTpm::enter() or setpriv: each execs the next in the same process,
  // so the host's pid is the one a test sees.
  std::vector<std::string> launcher = {};
  // Arguments after the binary's path, as a browser passes its caller's name.
  std::vector<std::string> args = {};
};

// The machine's attestation policy letting the sample Chromium extension
// enroll with `site`: the per-user file under `configHome` (made readable by
// every user), named by XDG_CONFIG_HOME in `env`, and the extension's name
// as the argument a browser passes, in `options`.
void allowEnrollment(const std::string& configHome, const std::string& site, EnvChanges& env, StartOptions& options);

// Starts the host with args, writes all of input, closes its stdin and waits;
// throws HostHung (the host killed) when it has not ended within kHostWaitLimit.
HostRun runHost(const std::string& input, const std::vector<std::string>& args = {},
                const EnvChanges& env = {}, const std::string& binary = QSEAL_BINARY,
                const StartOptions& options = {});

// A host that stays up between requests.
class LiveHost {
 public:
  explicit LiveHost(const EnvChanges& env = {}, const std::string& binary = QSEAL_BINARY,
                    const StartOptions& options = {});
  ~LiveHost();
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  // Sends one request and reads its one answer frame.
  nlohmann::json call(const nlohmann::json& request);
  void sendRaw(const std::string& bytes);
  // Reads one answer frame; nothing when the host closed its output. Throws
  // HostHung (the host killed) when no frame came within kHostWaitLimit.
  std::optional<std::string> readFrame();
  // Closes the host's stdin and waits; returns the exit status. A host that
  // does not end within kHostWaitLimit is killed and HostHung thrown.
  int finish();
  // Waits up to `timeout` for the host to end by itself, its stdin still
  // open; its exit status, or nothing when it is still running.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // Closes the reading end of the host's stdout, as a browser that goes away.
  void closeOutput();
  // Closes the host's stdin, leaving its answers to be read.
  void closeInput();
  // What the host wrote to stderr; whole once it has ended.
  const std::string& err();
  int pid() const { return pid_; }

 private:
  void drainErr(bool toEnd, std::chrono::steady_clock::time_point deadline);
  int reap(int raw);

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int errFd_ = -1;
  std::string err_;
};

}  // namespace qseal::testing
