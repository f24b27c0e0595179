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
#include "sandbox_root.h"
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

}  // namespace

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
    : plan_(std::move(plan)), files_(std::make_unique<GuardedFiles>(inner, *this)) {}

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

}  // namespace qseal
