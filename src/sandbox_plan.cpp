#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "keys/tcti_route.h"
#include "sandbox.h"
#include "seccomp_filters.h"

// The sandbox's plan from the host's configuration, and its description for
// the installer's check.
namespace qseal {
namespace {

std::string absoluteIn(const std::string& path, const std::string& dir) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir.back() == '/' ? dir + path : dir + "/" + path;
}

}  // namespace

SandboxPlan planSandbox(const SandboxInputs& in) {
  SandboxPlan plan;
  const TctiRoute route = parseTcti(in.tcti);
  using Kind = TctiRoute::Kind;
  if (in.switchedOff) {
    plan.why = std::string(kSandboxVariable) + "=off";
    return plan;
  }
  if (route.kind == Kind::runsPrograms) {
    plan.why = "the cmd TCTI runs a program at each start";
    return plan;
  }
  if (route.kind == Kind::unknown && in.tctiLoads) {
    plan.why = "no sandbox is known for this TCTI";
    return plan;
  }
  plan.enabled = true;
  // Where libraries load from (a TCTI maps more of its own at its first
  // start; a folder that is a link, as /lib on a merged /usr, is the folder
  // it names and listed itself), the loader's cache and OpenSSL's
  // configuration.
  plan.libraryFolders = {"/usr/lib", "/lib", "/lib64", "/usr/lib64", "/usr/local/lib"};
  plan.readOnly = {"/etc/ld.so.cache", "/etc/ssl/openssl.cnf"};
  // A sanitizer's leak check reads the process's maps and threads at exit.
  if (filters::kTraceable) plan.readOnly.push_back("/proc");
  for (const std::string* folder : {&in.storeRoot, &in.cacheFolder, &in.runtimeFolder})
    if (!folder->empty() && folder->front() == '/') plan.folders.push_back(*folder);
  switch (route.kind) {
    case Kind::device:
      plan.nodes.push_back(route.deviceNode);
      plan.sockets = SocketUse::none;
      break;
    case Kind::unixSocket:
      plan.sockets = SocketUse::local;
      plan.socketFiles = {route.socketPath, route.socketPath + ".ctrl"};
      break;
    case Kind::tcp:
      plan.sockets = SocketUse::tcp;
      // The TCP TCTIs resolve their host name at each start; no other
      // route looks up a name, and each rule costs a path walk per start.
      for (const char* file : {"/etc/hosts", "/etc/host.conf", "/etc/nsswitch.conf", "/etc/resolv.conf", "/etc/gai.conf"})
        plan.readOnly.push_back(file);
      // The command port, and the control or platform port after it.
      if (route.port) {
        plan.tcpPorts.push_back(*route.port);
        if (*route.port < 65535) plan.tcpPorts.push_back(static_cast<std::uint16_t>(*route.port + 1));
      }
      break;
    case Kind::tabrmd: {
      plan.sockets = SocketUse::local;
      // The bus's socket file, from its address (unix:path=...), and then
      // no abstract socket; an abstract or other address (a session bus
      // from dbus-launch listens on an abstract socket) gets no file, and
      // abstract sockets stay open.
      const std::string& address = route.sessionBus ? in.sessionBus : in.systemBus;
      const std::string_view text = address.empty() && !route.sessionBus
                                        ? std::string_view("unix:path=/run/dbus/system_bus_socket")
                                        : std::string_view(address);
      plan.scopeAbstractSockets = text.starts_with("unix:path=");
      if (plan.scopeAbstractSockets) {
        const std::size_t comma = text.find(',');
        plan.socketFiles.emplace_back(text.substr(10, comma == std::string_view::npos ? comma : comma - 10));
      }
      break;
    }
    default:
      break;
  }
  plan.oneChannel = route.keepsChannel;
  if (route.pcapLayers > 0) {
    plan.pcapFile = absoluteIn(in.pcapFile.empty() ? "tpm2_log.pcap" : in.pcapFile, in.startDir);
    plan.nodes.push_back(plan.pcapFile);
  }
  return plan;
}

SandboxInputs sandboxInputs(std::string tcti, std::string storeRoot, std::string cacheFolder,
                            std::string runtimeFolder) {
  SandboxInputs in;
  in.tcti = std::move(tcti);
  in.storeRoot = std::move(storeRoot);
  in.cacheFolder = std::move(cacheFolder);
  in.runtimeFolder = std::move(runtimeFolder);
  const char* off = std::getenv(kSandboxVariable);
  in.switchedOff = off != nullptr && std::strcmp(off, "off") == 0;
  for (const auto& [name, value] : {std::pair{"DBUS_SESSION_BUS_ADDRESS", &in.sessionBus},
                                    std::pair{"DBUS_SYSTEM_BUS_ADDRESS", &in.systemBus}}) {
    const char* address = std::getenv(name);
    if (address != nullptr) *value = address;
  }
  const char* pcap = std::getenv("TCTI_PCAP_FILE");
  if (pcap != nullptr) in.pcapFile = pcap;
  if (parseTcti(in.tcti).pcapLayers > 0 && (in.pcapFile.empty() || in.pcapFile.front() != '/')) {
    in.startDir = startDirectory();
  }
  return in;
}

std::string describeSandbox(const SandboxInputs& in) {
  const TctiRoute route = parseTcti(in.tcti);
  const SandboxPlan plan = planSandbox(in);
  std::string out = std::string("route: ") + routeWord(route.kind) + "\n";
  out += "tcti: " + (route.name.empty() ? std::string("none") : route.name) + "\n";
  out += "library: " + (route.library.empty() ? std::string("none") : route.library) + "\n";
  out += "pcap-layers: " + std::to_string(route.pcapLayers) + "\n";
  if (!plan.enabled) return out + "sandbox: off (" + plan.why + ")\nopen: everything the user can do\n";
  // What the kernel gives, from a child that puts the plan in force.
  int pipe[2];
  SandboxState state;
  if (::pipe2(pipe, O_CLOEXEC) == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe[0]);
      // Nothing made on disk for a description.
      SandboxPlan trial = plan;
      trial.folders.clear();
      trial.pcapFile.clear();
      Sandbox sandbox(trial);
      sandbox.apply();
      const SandboxState& got = sandbox.state();
      [[maybe_unused]] const ssize_t put = ::write(pipe[1], &got, sizeof got);
      ::_exit(0);
    }
    ::close(pipe[1]);
    if (child > 0 && ::read(pipe[0], &state, sizeof state) != sizeof state) state = SandboxState{};
    ::close(pipe[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
  }
  const int abi = state.landlockAbi;
  out += std::string("sandbox: ") + (state.seccomp ? "on" : "off (the kernel refused its filter)") + "\n";
  out += "landlock: " + std::to_string(abi) + "\n";
  out += std::string("private-root: ") + (state.privateRoot ? "yes" : "no") + "\n";
  std::vector<std::string> open;
  if (abi == 0 && !state.privateRoot) open.push_back("every path the user can reach (no Landlock, no private root)");
  if (route.kind == TctiRoute::Kind::tcp && abi < 4) open.push_back("TCP connect to any port (Landlock below 4)");
  if (route.kind == TctiRoute::Kind::unixSocket && !state.privateRoot && abi < 9)
    open.push_back("connecting to any pathname Unix socket, the session bus among them (Landlock below 9)");
  if (route.kind == TctiRoute::Kind::unixSocket && !state.privateRoot && abi >= 9 && !state.socketFilesPinned)
    open.push_back("connecting to any pathname Unix socket: the TPM's socket was not there at start");
  if (route.kind == TctiRoute::Kind::unixSocket && !state.privateRoot && abi < 6)
    open.push_back("abstract Unix sockets (Landlock below 6)");
  if (route.kind == TctiRoute::Kind::tabrmd) {
    if (route.sessionBus)
      open.push_back("the session bus: the host's own connection to it can ask it for anything, starting programs");
    else
      open.push_back("the system-bus calls its policy lets an unprivileged client make");
    if (abi < 9) open.push_back("until the TCTI's first start: connecting to any pathname Unix socket (Landlock below 9)");
    if (abi < 6 || !plan.scopeAbstractSockets) open.push_back("until the TCTI's first start: abstract Unix sockets");
  }
  open.push_back("stat of paths");
  for (const std::string& line : open) out += "open: " + line + "\n";
  return out;
}

}  // namespace qseal
