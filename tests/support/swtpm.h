// A private swtpm for one test or suite: its own state directory and Unix
// socket in a temporary directory, run as a foreground child of the test and
// stopped by its pid. No TCP port, so tests run in parallel.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace qseal::testing {

// True when an swtpm binary is on the PATH.
bool swtpmInstalled();

// Skips the current test when swtpm is not installed (CI installs it).
#define QSEAL_REQUIRE_SWTPM()                                           \
  do {                                                                  \
    if (!::qseal::testing::swtpmInstalled()) GTEST_SKIP() << "no swtpm"; \
  } while (0)

// Starts `binary` (swtpm) on the state and socket "D/s" in `dir`, stale
// sockets removed first and `extra` arguments after the common ones, and
// waits until it accepts; throws, leaving nothing running, when it does not
// come up.
pid_t startSwtpm(const std::string& binary, const std::string& dir, const std::vector<std::string>& extra = {});

// Kills it with SIGKILL, as a crash would, and reaps it; pid is -1 after.
void killSwtpm(pid_t& pid);

// A private TPM as a host reaches it: a bare swtpm, or one behind a resource
// manager (see resource_manager.h).
class TestTpm {
 public:
  virtual ~TestTpm() = default;
  // The TCTI configuration that reaches it.
  virtual const std::string& tcti() const = 0;
  // What a host process needs in its environment besides that TCTI.
  virtual EnvChanges env() const { return {}; }
  // Kills the TPM itself with SIGKILL, as a crash would, and reaps it.
  virtual void kill() = 0;
  // Starts it again on the same state and socket: the same seeds, so the
  // same keys load, but a TPM reset voids every saved context.
  virtual void start() = 0;
};

class Swtpm : public TestTpm {
 public:
  // Starts the TPM and waits until it answers on its socket; throws when it
  // does not come up.
  Swtpm();
  // Stops it (if running) and removes its directory.
  ~Swtpm() override;
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // "swtpm:path=D/s".
  const std::string& tcti() const override { return tcti_; }
  const std::string& dir() const { return dir_.path(); }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  void kill() override;
  void start() override;

 private:
  TempDir dir_;
  std::string tcti_;
  pid_t pid_ = -1;
};

// The same TPM on loopback TCP, for the TCTI's TCP form: its command port
// and, after it, its control port, both free when it started.
class SwtpmTcp : public TestTpm {
 public:
  SwtpmTcp();
  ~SwtpmTcp() override;
  SwtpmTcp(const SwtpmTcp&) = delete;
  SwtpmTcp& operator=(const SwtpmTcp&) = delete;

  // "swtpm:host=localhost,port=P": the name is resolved at each start.
  const std::string& tcti() const override { return tcti_; }
  unsigned port() const { return port_; }

  void kill() override;
  void start() override;

 private:
  TempDir dir_;
  unsigned port_ = 0;
  std::string tcti_;
  pid_t pid_ = -1;
};

// 127.0.0.1:port.
sockaddr_in loopback(unsigned port);

// True when something accepts TCP connections on 127.0.0.1:port.
bool tcpAccepts(unsigned port);

// A TCP port on loopback that is free, with the one after it free too (a
// simulator's command and control ports), at this moment.
unsigned freePortPair();

}  // namespace qseal::testing
