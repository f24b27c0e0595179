// A private swtpm for one test or suite: its own state directory and Unix
// socket in a temporary directory, run as a foreground child of the test and
// stopped by its pid. No TCP port, so tests run in parallel.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace qseal::testing {

// True when an swtpm binary is on the PATH.
bool swtpmInstalled();

// Skips the current test when swtpm is not installed (CI installs it).
#define QSEAL_REQUIRE_SWTPM()                                           \
  do {                                                                  \
    if (!::qseal::testing::swtpmInstalled()) GTEST_SKIP() << "no swtpm"; \
  } while (0)

class Swtpm {
 public:
  // Starts the TPM and waits until it answers on its socket; throws when it
  // does not come up.
  Swtpm();
  // Stops it (if running) and removes its directory.
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // The TCTI configuration that reaches it: "swtpm:path=D/s".
  const std::string& tcti() const { return tcti_; }
  const std::string& dir() const { return dir_.path(); }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Kills it with SIGKILL, as a crash would, and reaps it.
  void kill();
  // Starts it again on the same state and socket: the same seeds, so the
  // same keys load, but a TPM reset voids every saved context.
  void start();

 private:
  TempDir dir_;
  std::string tcti_;
  pid_t pid_ = -1;
};

}  // namespace qseal::testing
