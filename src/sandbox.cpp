#include "sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <string_view>
#include <system_error>
#include <vector>

#include "keys/tcti_route.h"
#include "watchdog.h"
#include "seccomp_filters.h"

namespace qseal {
namespace {

// Newer than Debian 12's kernel headers, which stop at Landlock's first
// versions: the rights and rule types by their kernel values.
constexpr std::uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
constexpr std::uint64_t kFsResolveUnix = 1ULL << 16;  // ABI 9: connecting to a Unix socket by its file
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;   // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;
constexpr int kRuleNetPort = 2;
constexpr unsigned kRestrictSelfTsync = 1U << 3;  // ABI 8: every thread of the process
#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};

struct NetPortAttr {
  std::uint64_t allowedAccess;
  std::uint64_t port;
};

constexpr std::uint64_t kFsRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Everything the store does beneath its folders: make, write, replace,
// link, remove and list files, make directories.
constexpr std::uint64_t kFsReadWrite = kFsRead | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                       LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_DIR | kFsRefer |
                                       kFsTruncate;
constexpr std::uint64_t kFsFileOnly = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | kFsTruncate | kFsIoctlDev | kFsResolveUnix;

long landlockCreateRuleset(const void* attr, std::size_t size, std::uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}
long landlockAddRule(int ruleset, int type, const void* attr) {
  return ::syscall(SYS_landlock_add_rule, ruleset, type, attr, 0U);
}
long landlockRestrictSelf(int ruleset, unsigned flags) {
  return ::syscall(SYS_landlock_restrict_self, ruleset, flags);
}

// Every right the kernel's ABI knows, so that whatever is not granted is refused.
std::uint64_t handledFs(int abi) {
  std::uint64_t fs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // the first version's thirteen
  if (abi >= 2) fs |= kFsRefer;
  if (abi >= 3) fs |= kFsTruncate;
  if (abi >= 5) fs |= kFsIoctlDev;
  if (abi >= 9) fs |= kFsResolveUnix;
  return fs;
}

// mkdir -p, each folder it makes 0700; false when path is not a folder at the end.
bool makeFolders(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::size_t slash = path.find_last_of('/');
  if (slash != 0 && slash != std::string::npos && !makeFolders(path.substr(0, slash))) return false;
  return ::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// Writes text to a file of /proc/self; false when it cannot.
bool writeProc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return done;
}

// mkdir -p inside the new root, each folder 0755.
void makeParents(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0755);
}

// One path of the host's own view: a copy of the mount there, or for a link
// (/lib on a merged /usr) the same link.
struct Visible {
  std::string path;
  int tree = -1;            // a detached copy of the mount at path
  bool directory = false;
  std::string linkTarget;   // non-empty: a link, made again as it is
};

// The host's own view of the file system, for where Landlock cannot give
// what the route promises (no Landlock at all; on the Unix-socket route
// below Landlock's ninth version, which cannot tell one socket from
// another): a private user and mount namespace whose root is a fresh tmpfs
// holding only the paths the plan names, each a copy of what is there now
// (read-only for the read-only ones), and, when asked, a network namespace
// of its own (no abstract socket of anyone else, no IP). Everything is
// prepared while the old root is still there; at the end the host holds no
// capability. False, with nothing changed, where the kernel refuses an
// unprivileged user namespace (Ubuntu's AppArmor gives one without
// capabilities: the mount fails, and the host goes on in the view it had,
// its namespaces new but empty of meaning).
bool enterPrivateRoot(const SandboxPlan& plan, bool privateNet) {
  std::vector<Visible> visible;
  // A library folder that is a link is made again as that link (its
  // target has a rule of its own); any other path is what it names.
  auto add = [&](const std::string& path, bool keepLink = false) {
    if (path.empty() || path.front() != '/') return;
    struct stat st;
    if ((keepLink ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) return;
    Visible v{path, -1, S_ISDIR(st.st_mode), {}};
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n <= 0) return;
      v.linkTarget.assign(target, static_cast<std::size_t>(n));
      visible.push_back(std::move(v));
      return;
    }
    visible.push_back(std::move(v));
  };
  for (const std::string& path : plan.libraryFolders) add(path, true);
  for (const std::string& path : plan.readOnly) add(path);
  const std::size_t readOnlyEnd = visible.size();  // the paths before it are mounted read-only
  for (const std::string& path : plan.nodes) add(path);
  for (const std::string& path : plan.socketFiles) add(path);
  for (const std::string& path : plan.folders) add(path);

  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | (privateNet ? CLONE_NEWNET : 0)) != 0) return false;
  const bool mapped = writeProc("/proc/self/setgroups", "deny") &&
                      writeProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                      writeProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  bool done = mapped && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  for (std::size_t i = 0; done && i < visible.size(); ++i) {
    Visible& v = visible[i];
    if (!v.linkTarget.empty()) continue;
    v.tree = static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, v.path.c_str(),
                                        OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (v.tree >= 0 && i < readOnlyEnd) {
      mount_attr attr{};
      attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
      ::syscall(SYS_mount_setattr, v.tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr);
    }
  }
  // The staging folder: any that exists; the copies above hold what it hides.
  const char* const stage = "/tmp";
  done = done && ::mount("tmpfs", stage, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") == 0;
  for (Visible& v : visible) {
    if (!done) break;
    const std::string at = std::string(stage) + v.path;
    makeParents(at);
    if (!v.linkTarget.empty()) {
      [[maybe_unused]] const int linked = ::symlink(v.linkTarget.c_str(), at.c_str());
      continue;
    }
    if (v.tree < 0) continue;
    if (v.directory) {
      ::mkdir(at.c_str(), 0755);
    } else {
      const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    ::syscall(SYS_move_mount, v.tree, "", AT_FDCWD, at.c_str(), MOVE_MOUNT_F_EMPTY_PATH);
  }
  for (Visible& v : visible)
    if (v.tree >= 0) ::close(v.tree);
  // The new root by chroot, not pivot_root: detaching the old root costs a
  // wait for the kernel's readers (some 0.5 ms), and a chroot holds where
  // the host can make no other (no capability left, chroot refused by the
  // filter), has no directory open outside it and no /proc to reach
  // another process's root by. A sanitizer build mounts /proc (its leak
  // check reads it): there the old root is detached.
  if (filters::kTraceable)
    done = done && ::chdir(stage) == 0 && ::syscall(SYS_pivot_root, ".", ".") == 0 && ::umount2(".", MNT_DETACH) == 0;
  else
    done = done && ::chroot(stage) == 0;
  [[maybe_unused]] const int home = ::chdir("/");
  // Its own folders read-only too: nothing written but beneath the plan's.
  if (done) {
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    done = ::syscall(SYS_mount_setattr, AT_FDCWD, "/", 0, &attr, sizeof attr) == 0;
  }
  // The namespace's capabilities are of no use from here on.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ::syscall(SYS_capset, &header, data);
  return done;
}

// The descriptors a layer's rules hold until it is made: closed together,
// by one close_range when they are one run of numbers (the usual case:
// each open takes the lowest free number), else one by one.
class RuleFds {
 public:
  ~RuleFds() {
    if (count_ == 0) return;
    int low = fds_[0], high = fds_[0];
    for (std::size_t i = 1; i < count_; ++i) {
      low = fds_[i] < low ? fds_[i] : low;
      high = fds_[i] > high ? fds_[i] : high;
    }
    if (static_cast<std::size_t>(high - low) + 1 == count_ &&
        ::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0U) == 0)
      return;
    for (std::size_t i = 0; i < count_; ++i) ::close(fds_[i]);
  }
  // Keeps fd, or closes it now when the list is full.
  void keep(int fd) {
    if (count_ < sizeof fds_ / sizeof fds_[0]) fds_[count_++] = fd;
    else ::close(fd);
  }

 private:
  int fds_[24];
  std::size_t count_ = 0;
};

// A rule beneath path, opened with O_PATH once and never stat'ed: the kernel
// refuses rights only a directory can have on anything else (EINVAL), and
// then the file gets only the rights a file can have. Opening follows a
// link to what it names, unless flags say O_NOFOLLOW, where (with
// O_DIRECTORY) a link gets no rule. A path that cannot be opened gets none,
// which refuses it. Returns whether the path could be opened.
bool addPathRule(int ruleset, RuleFds& fds, const char* path, std::uint64_t access, int flags = 0) {
  const int fd = ::open(path, O_PATH | O_CLOEXEC | flags);
  if (fd < 0) return false;
  fds.keep(fd);
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access;
  rule.parent_fd = fd;
  if (access != 0 && landlockAddRule(ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule) != 0 && errno == EINVAL &&
      (access & kFsFileOnly) != access && (access & kFsFileOnly) != 0) {
    rule.allowed_access = access & kFsFileOnly;
    landlockAddRule(ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule);
  }
  return true;
}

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
  if (route.kind == Kind::unknown) {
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
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) in.startDir = buf;
  }
  return in;
}

bool sandboxTraceable() { return filters::kTraceable; }

int landlockAbi() {
  const long abi = landlockCreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

namespace {

// The sandbox in force in this process, for the TCTI loader's call.
Sandbox* current = nullptr;

// A program of the generator's with the host's pid written in.
struct LoadedProgram {
  sock_filter insns[256];
  sock_fprog prog{};
};

template <std::size_t N, std::size_t M>
bool loadProgram(LoadedProgram& out, const sock_filter (&program)[N], const unsigned short (&slots)[M]) {
  static_assert(N <= sizeof(LoadedProgram::insns) / sizeof(sock_filter));
  std::memcpy(out.insns, program, sizeof program);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (unsigned short slot : slots)
    if (slot < N) out.insns[slot].k = pid;
  out.prog = {static_cast<unsigned short>(N), out.insns};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &out.prog) == 0;
}

}  // namespace

void sandboxChannelOpened() {
  if (current != nullptr) current->lockChannel();
}

bool sandboxLinkFinal() {
  return current != nullptr && (current->state().channelLocked || current->state().socketFilesPinned);
}

class Sandbox::GuardedFiles final : public ForwardingFiles {
 public:
  GuardedFiles(Files& inner, Sandbox& owner) : ForwardingFiles(inner), owner_(owner) {}

  void makeDirs(const std::string& path, mode_t mode) override {
    try {
      ForwardingFiles::makeDirs(path, mode);
    } catch (const std::system_error&) {
      if (owner_.folderGone()) endHost();
      throw;
    }
  }

 private:
  Sandbox& owner_;
};

Sandbox::Sandbox(SandboxPlan plan, Files& inner)
    : plan_(std::move(plan)), inner_(inner), files_(std::make_unique<GuardedFiles>(inner, *this)) {}

Files& Sandbox::files() { return *files_; }

// A folder of the plan the sandbox was put in force with is no longer there
// (or, in the host's own view of the file system, is a removed one).
bool Sandbox::folderGone() const {
  if (!state_.seccomp) return false;
  for (const std::string& folder : madeFolders_) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || st.st_nlink == 0) return true;
  }
  return false;
}

Sandbox::~Sandbox() {
  if (current == this) current = nullptr;
}

void Sandbox::apply() {
  if (!plan_.enabled) return;
  if (!plan_.pcapFile.empty()) {
    const int fd = ::open(plan_.pcapFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // Made now, so that no right is ever granted beneath an ancestor of a
  // folder the host would make later; one that cannot be made gets no rule.
  for (const std::string& folder : plan_.folders)
    if (makeFolders(folder)) madeFolders_.push_back(folder);
  // Without it neither Landlock nor an unprivileged filter can be set, and
  // nothing started later could gain rights the host lacks.
  state_.landlockAbi = landlockAbi();
  // Where Landlock cannot keep the promise the route makes: without it on
  // every route but tabrmd's (whose bus is its route); below its ninth
  // version on the Unix-socket route, whose socket file must be there now;
  // with a network namespace of its own below Landlock's sixth (abstract
  // sockets).
  const bool socketRoute = plan_.sockets == SocketUse::local && !plan_.oneChannel && !plan_.socketFiles.empty();
  struct stat st;
  const bool socketThere = socketRoute && ::stat(plan_.socketFiles.front().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  const bool tabrmd = plan_.sockets == SocketUse::local && plan_.oneChannel;
  if ((state_.landlockAbi == 0 && !tabrmd && (!socketRoute || socketThere)) || (socketThere && state_.landlockAbi < 9)) {
    state_.privateRoot = enterPrivateRoot(plan_, socketThere && state_.landlockAbi < 6);
    state_.socketFilesPinned = state_.privateRoot && socketThere;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
  if (state_.landlockAbi > 0 && !addLayer()) state_.landlockAbi = 0;
  // No other process of the user may attach to the host or read its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // No page made writable becomes executable (code written into memory by
  // a bug stays data); libraries still map as files.
  state_.noExecGain = ::prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) == 0;
  static LoadedProgram loaded;
  if (plan_.sockets == SocketUse::local)
    state_.seccomp = loadProgram(loaded, filters::kLocalSockets, filters::kLocalSocketsPidSlots);
  else if (plan_.sockets == SocketUse::tcp)
    state_.seccomp = loadProgram(loaded, filters::kTcpSockets, filters::kTcpSocketsPidSlots);
  else
    state_.seccomp = loadProgram(loaded, filters::kNoSockets, filters::kNoSocketsPidSlots);
  current = this;
}

void Sandbox::lockChannel() {
  if (!plan_.oneChannel || !state_.seccomp || state_.channelLocked) return;
  static LoadedProgram loaded;
  state_.channelLocked = loadProgram(loaded, filters::kNoNewChannel, filters::kNoNewChannelPidSlots);
}

bool Sandbox::addLayer() {
  const int abi = state_.landlockAbi;
  RulesetAttr attr{};
  attr.handledAccessFs = handledFs(abi);
  // The route's socket is held by the file it is now; one not there at
  // start (a simulator started after the host) leaves connecting to Unix
  // sockets unconfined by Landlock for this host, which then reaches it
  // when it comes.
  struct stat st;
  if (plan_.socketFiles.empty() || ::stat(plan_.socketFiles.front().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    attr.handledAccessFs &= ~kFsResolveUnix;
  attr.handledAccessNet = abi >= 4 ? (kNetBindTcp | kNetConnectTcp) : 0;
  attr.scoped = abi >= 6 ? (kScopeSignal | (plan_.scopeAbstractSockets ? kScopeAbstractUnixSocket : 0)) : 0;
  const std::size_t size = abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
  const long ruleset = landlockCreateRuleset(&attr, size, 0);
  if (ruleset < 0) return false;
  const int fd = static_cast<int>(ruleset);
  const std::uint64_t fs = attr.handledAccessFs;
  RuleFds fds;  // the ruleset's too: it is made just before them
  fds.keep(fd);
  // A library folder that is a link (/lib on a merged /usr) is the folder it
  // names, which has its own rule: O_DIRECTORY with O_NOFOLLOW skips it.
  for (const std::string& path : plan_.libraryFolders)
    addPathRule(fd, fds, path.c_str(), kFsRead & fs, O_NOFOLLOW | O_DIRECTORY);
  for (const std::string& path : plan_.readOnly) addPathRule(fd, fds, path.c_str(), kFsRead & fs);
  for (const std::string& node : plan_.nodes)
    addPathRule(fd, fds, node.c_str(),
                (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate | kFsIoctlDev) & fs);
  // The socket files themselves, never their folder (a runtime folder holds
  // the session bus's too); one not there yet gets none.
  if ((fs & kFsResolveUnix) != 0 && !plan_.socketFiles.empty()) {
    for (const std::string& socket : plan_.socketFiles) addPathRule(fd, fds, socket.c_str(), kFsResolveUnix);
    state_.socketFilesPinned = true;
  }
  for (const std::string& folder : plan_.folders)
    addPathRule(fd, fds, folder.c_str(), (kFsReadWrite | LANDLOCK_ACCESS_FS_REMOVE_DIR) & fs, O_DIRECTORY);
  if (attr.handledAccessNet != 0)
    for (std::uint16_t port : plan_.tcpPorts) {
      NetPortAttr rule{kNetConnectTcp, port};
      landlockAddRule(fd, kRuleNetPort, &rule);
    }
  // Every thread at once where the kernel can (a thread of a library's, or
  // one started later from a wider one, never keeps more); else the one
  // thread there is at apply().
  const bool done = landlockRestrictSelf(fd, abi >= 8 ? kRestrictSelfTsync : 0) == 0;
  if (done) ++state_.landlockLayers;
  return done;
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
