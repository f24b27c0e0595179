// A private user-space resource manager for one test or suite, as a real
// machine puts one between hosts and the TPM: tpm2-abrmd on a private
// session D-Bus, in front of a private swtpm. Every process is a child of
// the test, stopped by its pid; nothing touches the machine's own buses.
#pragma once

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>

#include "support/swtpm.h"
#include "support/temp_dir.h"

namespace qseal::testing {

// True when dbus-daemon, dbus-send, tpm2-abrmd and swtpm are installed.
bool resourceManagerInstalled();

#define QSEAL_REQUIRE_RESOURCE_MANAGER()                                                        \
  do {                                                                                          \
    if (!::qseal::testing::resourceManagerInstalled()) GTEST_SKIP() << "no tpm2-abrmd or dbus"; \
  } while (0)

// A dbus-daemon of the session kind on a socket in its own directory, with
// its own configuration: no service activation, so nothing but what a test
// starts ever owns a name on it.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // "unix:path=D/bus", for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  // Whether some connection owns `name` on this bus.
  bool hasOwner(const std::string& name) const;

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// The one bus of this process, started on first use and stopped at exit.
// GLib keeps one session-bus connection per process, so every manager of
// the process lives on this bus (each under its own name), and the
// process's DBUS_SESSION_BUS_ADDRESS names it from the moment it starts.
SessionBus& processSessionBus();

struct ResourceManagerOptions {
  // Put before the manager's own TCTI to the swtpm, e.g. "pcap:" to record
  // what reaches the TPM.
  std::string tctiPrefix;
  // The manager's environment beyond the bus address (e.g. TCTI_PCAP_FILE).
  EnvChanges env;
  // Another TPM to manage (its TCTI), in place of the manager's own swtpm,
  // which then serves nothing: kill() and start() do not reach this one.
  std::string tpm;
};

class ResourceManager : public TestTpm {
 public:
  // Starts the swtpm and then the manager, and waits until the manager owns
  // its bus name; throws when either does not come up within seconds.
  explicit ResourceManager(const ResourceManagerOptions& options = {});
  // Stops the manager and then the TPM.
  ~ResourceManager() override;
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // "tabrmd:bus_name=N,bus_type=session".
  const std::string& tcti() const override { return tcti_; }
  // DBUS_SESSION_BUS_ADDRESS of the bus.
  EnvChanges env() const override;
  // The TPM dies, and the manager with it: on a real machine neither goes
  // alone (a manager whose TPM was reset under it keeps handles and contexts
  // of the TPM that was, and fails commands with TPM_RC_OBJECT_MEMORY or a
  // broken sequence). start() brings both back, under the same bus name.
  void kill() override;
  void start() override;

  Swtpm& tpm() { return tpm_; }
  const std::string& busName() const { return name_; }
  pid_t pid() const { return pid_; }

 private:
  void startManager();

  ResourceManagerOptions options_;
  Swtpm tpm_;
  TempDir dir_;
  unsigned serial_ = 0;
  std::string name_;
  std::string tcti_;
  pid_t pid_ = -1;
};

// The ways a test reaches a TPM: directly, or through a resource manager.
enum class TpmRoute { bare, resourceManager };
const char* routeName(TpmRoute route);
inline void PrintTo(TpmRoute route, std::ostream* os) { *os << routeName(route); }
bool routeInstalled(TpmRoute route);
std::unique_ptr<TestTpm> startTpm(TpmRoute route);

#define QSEAL_REQUIRE_ROUTE(route)                                                               \
  do {                                                                                           \
    if (!::qseal::testing::routeInstalled(route))                                                \
      GTEST_SKIP() << "not installed: " << ::qseal::testing::routeName(route);                   \
  } while (0)

}  // namespace qseal::testing
