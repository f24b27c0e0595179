// Runs the real quorvel-seal binary over pipes, the way a browser does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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

// Environment changes for the child: a value sets the variable, nullopt
// removes it; everything else is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Starts the host with args, writes all of input, closes its stdin and waits.
HostRun runHost(const std::string& input, const std::vector<std::string>& args = {},
                const EnvChanges& env = {}, const std::string& binary = QSEAL_BINARY);

// A host that stays up between requests.
class LiveHost {
 public:
  explicit LiveHost(const EnvChanges& env = {}, const std::string& binary = QSEAL_BINARY);
  ~LiveHost();
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  // Sends one request and reads its one answer frame.
  nlohmann::json call(const nlohmann::json& request);
  void sendRaw(const std::string& bytes);
  // Reads one answer frame; nothing when the host closed its output.
  std::optional<std::string> readFrame();
  // Closes the host's stdin and waits; returns the exit status.
  int finish();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace qseal::testing
