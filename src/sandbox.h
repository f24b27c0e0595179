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

// The sockets a route needs: none on the device route; Unix sockets on the
// socket routes, and TCP where the TCTI speaks it.
enum class SocketUse { none, local, localAndTcp };

// What the host may touch, worked out from its configuration alone.
struct SandboxPlan {
  // False for a TCTI that runs programs (cmd:) or one not known here, and
  // when switched off; `why` then says which.
  bool enabled = false;
  std::string why;
  std::vector<std::string> libraryFolders;  // read beneath each unless it is a link
  std::vector<std::string> readOnly;        // read beneath each, nothing else
  // Read and write beneath each once it exists; until then beneath its
  // nearest existing ancestor, which a narrower layer takes away as soon
  // as the host has made it.
  std::vector<std::string> folders;
  std::vector<std::string> nodes;  // opened for reading and writing as they are (TPM devices, a trace)
  std::vector<std::uint16_t> tcpPorts;  // TCP connect to these on loopback, no bind
  SocketUse sockets = SocketUse::none;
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
  bool switchedOff = false;
};

// Pure: touches nothing.
SandboxPlan planSandbox(const SandboxInputs& in);

// The inputs from this process's environment (kSandboxVariable,
// TCTI_PCAP_FILE, the start directory) and the given names.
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
};

class Sandbox {
 public:
  // `inner` is the file seam the host would use without a sandbox.
  explicit Sandbox(SandboxPlan plan, Files& inner = systemFiles());
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Puts the plan in force for the whole process; call it before any thread
  // exists. Makes the pcap file when missing, then PR_SET_NO_NEW_PRIVS, a
  // Landlock layer as far as the kernel has Landlock, PR_SET_DUMPABLE 0 and
  // the seccomp filter. Never fails: what the kernel lacks is left out, and
  // nothing is written anywhere.
  void apply();

  // The file seam for everything after apply(): `inner`, and after a
  // makeDirs that has made a folder of the plan (makeDir alone never
  // narrows), a narrower Landlock layer
  // that keeps rights beneath that folder only. Layers hold per thread: once
  // the process has another thread (the tabrmd TCTI's D-Bus worker), no
  // layer is added, and the wider one stays for the life of the process.
  Files& files();

  const SandboxState& state() const { return state_; }

 private:
  class NarrowingFiles;
  void narrowAfterMakeDirs();
  bool addLayer();
  bool singleThreaded() const;

  SandboxPlan plan_;
  std::vector<bool> folderExisted_;  // per plan folder, at the last layer
  std::unique_ptr<NarrowingFiles> files_;
  SandboxState state_;
  int tasks_ = -1;  // /proc/self/task, opened before the sandbox
};

}  // namespace qseal
