// The host's confinement: once it is in force, a bug in what parses hostile
// input cannot read the user's files, start programs or reach the network
// beyond what the TPM's route needs. Landlock limits the paths, seccomp the
// system calls; both hold for the rest of the process and every thread it
// starts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files.h"

namespace qseal {

// The variable that switches the sandbox off, for debugging only: exactly
// "off" does; any other value, or none, leaves it on.
inline constexpr const char* kSandboxVariable = "QUORVEL_SEAL_SANDBOX";

// The sockets a route needs: none on the device route; Unix stream sockets
// on the Unix-socket routes; TCP alone where the TCTI speaks it (no Unix
// socket, no datagram: the name of its host comes from /etc/hosts, and
// glibc's nscd socket and its datagram probe fail as where they are absent).
enum class SocketUse { none, local, tcp };

// What the host may touch, worked out from its configuration alone.
struct SandboxPlan {
  // False for a TCTI that runs programs (cmd:) or one not known here, and
  // when switched off; `why` then says which.
  bool enabled = false;
  std::string why;
  std::vector<std::string> libraryFolders;  // read beneath each unless it is a link
  std::vector<std::string> readOnly;        // read beneath each, nothing else
  // Made before the sandbox when missing, then read and written beneath
  // each; one that cannot be made gets no rule, and nothing beneath any
  // ancestor is ever granted.
  std::vector<std::string> folders;
  std::vector<std::string> nodes;  // opened for reading and writing as they are (TPM devices, a trace)
  std::vector<std::uint16_t> tcpPorts;  // TCP connect to these on loopback, no bind
  SocketUse sockets = SocketUse::none;
  // The socket files the route connects to (a simulator's two, a bus's
  // one): where Landlock handles connecting to Unix sockets (its ninth
  // version), connecting to any other is refused.
  std::vector<std::string> socketFiles;
  // The route keeps the channel its first start opened (mssim's two
  // sockets, tabrmd's one bus connection): after that start a second
  // filter refuses every new socket, connect, bind and accept.
  bool oneChannel = false;
  // Off on the tabrmd route: a session bus started by dbus-launch listens
  // on an abstract socket.
  bool scopeAbstractSockets = true;
  std::string pcapFile;  // made before the sandbox when missing (the pcap TCTI opens it at each start)
};

// What the plan is made from: the TCTI configuration, the store root, the
// two cache folders (empty when the host has none) and the environment's
// TCTI_PCAP_FILE and start directory.
struct SandboxInputs {
  std::string tcti;
  std::string storeRoot;
  std::string cacheFolder;
  std::string runtimeFolder;
  std::string pcapFile;
  std::string startDir;
  std::string sessionBus;  // DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS, for the tabrmd route
  std::string systemBus;
  bool switchedOff = false;
  // Whether the TCTI's library opens (tctiLibraryLoads): one of no known
  // route that does not can never reach a TPM, and is confined with no
  // channel at all rather than left unconfined.
  bool tctiLoads = true;
};

// Pure: touches nothing.
SandboxPlan planSandbox(const SandboxInputs& in);

// The inputs from this process's environment (kSandboxVariable,
// TCTI_PCAP_FILE, the start directory, the D-Bus addresses) and the given names.
SandboxInputs sandboxInputs(std::string tcti, std::string storeRoot, std::string cacheFolder,
                            std::string runtimeFolder);

// True in builds whose filter lets ptrace through (sanitizer builds, for
// LeakSanitizer's tracer): the build flag QSEAL_SANDBOX_TRACEABLE.
bool sandboxTraceable();

// The Landlock ABI the kernel gives, by its own version query; 0 when it
// has none (ENOSYS) or has it switched off (EOPNOTSUPP).
int landlockAbi();

// How the plan was put in force, for the start-up benchmark.
struct SandboxState {
  int landlockAbi = 0;        // 0: no Landlock layer
  int landlockLayers = 0;
  bool seccomp = false;
  bool noExecGain = false;    // PR_SET_MDWE: no page becomes executable
  bool channelLocked = false; // the second filter, after the first channel
  bool socketFilesPinned = false;  // connecting only to the socket files there were at start
  bool privateRoot = false;   // a user and mount namespace holding only the plan's paths
};

// What `quorvel-seal --sandbox-plan` prints: the route the configuration
// names and what the sandbox makes of it on this kernel, one "key: value"
// per line, each "open:" line a thing code inside the host could still do
// (`--check` of the installer prints these words). Applies the plan in a
// child process to see what the kernel gives; the caller is untouched.
std::string describeSandbox(const SandboxInputs& in);

// Called by the TCTI loader after each start of the TCTI that succeeded: on
// a route that keeps its first channel, the first such call puts the second
// filter in force for every thread. Does nothing without a sandbox.
void sandboxChannelOpened();

// True when a link that breaks cannot be made again under the sandbox: the
// second filter is in force, or Landlock holds the route's socket files by
// the files they were at start (a simulator that starts again makes new
// ones). The host then answers and ends; the client's next call starts a
// fresh host.
bool sandboxLinkFinal();

class Sandbox {
 public:
  // `inner` is the file seam the host would use without a sandbox.
  explicit Sandbox(SandboxPlan plan, Files& inner = systemFiles());
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Puts the plan in force for the whole process and every thread it has or
  // starts. Makes the pcap file and the plan's folders when missing, then
  // PR_SET_NO_NEW_PRIVS, one Landlock layer as far as the kernel has
  // Landlock (on every thread at once where it can: its eighth version),
  // PR_SET_DUMPABLE 0, PR_SET_MDWE where the kernel has it and the seccomp
  // filter. Never fails: what the kernel lacks is left out.
  void apply();

  // The file seam for everything after apply(): `inner`, except that a
  // folder of the plan that has gone (removed while the host runs) cannot
  // be made again under the sandbox: the host then answers and ends, and
  // the client's next call starts a host that makes it.
  Files& files();

  const SandboxState& state() const { return state_; }

  // The second filter (see sandboxChannelOpened), now; once.
  void lockChannel();

 private:
  bool addLayer();
  bool folderGone() const;

  class GuardedFiles;
  SandboxPlan plan_;
  std::unique_ptr<GuardedFiles> files_;
  std::vector<std::string> madeFolders_;  // the plan's folders there at apply()
  SandboxState state_;
};

}  // namespace qseal
