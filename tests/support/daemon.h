// Children that the test fixtures start and stop by their pid: a TPM, a bus,
// a resource manager. Never by name: other suites run the same programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qseal::testing {

// Environment changes for a child: a value sets the variable, nullopt
// removes it; everything else is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The executable `name` on the PATH, or "" when there is none.
std::string findOnPath(const std::string& name);

// Starts argv[0] (a full path) with stdin on /dev/null and stdout and stderr
// appended to `log`; throws when it cannot be started. The child is killed
// when the thread that started it ends (through setpriv --pdeathsig, where
// installed), so a test that crashes or times out leaves no daemon behind:
// start daemons from the thread that outlives them.
pid_t spawnDaemon(const std::vector<std::string>& argv, const std::string& log, const EnvChanges& env = {});

// Runs argv[0] to its end and returns what it wrote on stdout; stderr is
// dropped. Nothing when it cannot be started or fails.
std::optional<std::string> captureOutput(const std::vector<std::string>& argv);

// The process environment with `changes` applied, as "NAME=value" entries.
std::vector<std::string> environmentWith(const EnvChanges& changes);

// True once pid has exited (and is reaped); never blocks.
bool hasExited(pid_t pid);

// Reaps pid, waiting at most `limit`; true when it is gone.
bool reap(pid_t pid, std::chrono::milliseconds limit);

// SIGTERM, then SIGKILL if it has not gone within a few seconds.
void stopDaemon(pid_t pid);

// Polls `ready` every few milliseconds until it holds (true), pid exits or
// `limit` passes (false; the caller stops pid).
template <typename Ready>
bool waitUntil(pid_t pid, std::chrono::milliseconds limit, Ready&& ready);

// Polls `ready` until it holds (true) or `limit` passes (false), for a
// condition that no child of ours decides.
template <typename Ready>
bool waitFor(std::chrono::milliseconds limit, Ready&& ready);

bool socketAccepts(const std::string& path);

void sleepBriefly();

template <typename Ready>
bool waitUntil(pid_t pid, std::chrono::milliseconds limit, Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (hasExited(pid) || std::chrono::steady_clock::now() > until) return false;
    sleepBriefly();
  }
  return true;
}

template <typename Ready>
bool waitFor(std::chrono::milliseconds limit, Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    sleepBriefly();
  }
  return true;
}

}  // namespace qseal::testing
