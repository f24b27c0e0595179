// The host's sandbox: what it plans for each TCTI, and the real binary on
// each route the tests reach a TPM by, with a preload (support/sandbox_probe.c)
// that tries, inside the running host, everything the sandbox must refuse.
#include "sandbox.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codec.h"
#include "keys/tcti_route.h"
#include "support/es256.h"
#include "support/host_process.h"
#include "support/resource_manager.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"

namespace qseal {
namespace {

using nlohmann::json;
using testing::EnvChanges;
using testing::TempDir;

// ---- The plan: from the configuration alone --------------------------------

TEST(SandboxPlan, FollowsTheRouteTheTctiNames) {
  struct Case {
    std::string tcti;
    bool enabled;
    SocketUse sockets;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> nodes;
    bool scopeAbstract;
  };
  const Case cases[] = {
      {"device:/dev/tpmrm0", true, SocketUse::none, {}, {"/dev/tpmrm0"}, true},
      {"device:", true, SocketUse::none, {}, {"/dev/tpm0"}, true},
      {"device", true, SocketUse::none, {}, {"/dev/tpm0"}, true},
      {"swtpm:path=/run/t/s", true, SocketUse::local, {}, {}, true},
      {"swtpm", true, SocketUse::tcp, {2321, 2322}, {}, true},
      {"swtpm:host=localhost,port=4000", true, SocketUse::tcp, {4000, 4001}, {}, true},
      {"mssim:port=65535", true, SocketUse::tcp, {65535}, {}, true},
      {"mssim:tcp://127.0.0.1:5000", true, SocketUse::tcp, {5000, 5001}, {}, true},
      {"mssim:port=x", true, SocketUse::tcp, {}, {}, true},
      {"tabrmd", true, SocketUse::local, {}, {}, true},  // the system bus at its path
      {"tabrmd:bus_name=a,bus_type=session", true, SocketUse::local, {}, {}, false},
      {"pcap:device:/dev/tpmrm0", true, SocketUse::none, {}, {"/dev/tpmrm0", "/w/tpm2_log.pcap"}, true},
      {"pcap:swtpm:path=/s", true, SocketUse::local, {}, {"/w/tpm2_log.pcap"}, true},
      {"libtss2-tcti-swtpm.so.0:path=/s", true, SocketUse::local, {}, {}, true},
      {"/usr/lib/x86_64-linux-gnu/libtss2-tcti-mssim.so.0:port=7000", true, SocketUse::tcp, {7000, 7001}, {}, true},
      {"libtss2-tcti-pcap.so.0:libtss2-tcti-device.so.0:/dev/tpm1", true, SocketUse::none, {}, {"/dev/tpm1", "/w/tpm2_log.pcap"}, true},
      {"cmd:tpm2-abrmd", false, SocketUse::none, {}, {}, true},
      {"libtss2-tcti-cmd.so.0:swtpm", false, SocketUse::none, {}, {}, true},
      {"libtpms:/state", false, SocketUse::none, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tcti);
    SandboxInputs in;
    in.tcti = c.tcti;
    in.storeRoot = "/h/store";
    in.cacheFolder = "/h/.cache/quorvel-seal";
    in.runtimeFolder = "";
    in.startDir = "/w";
    const SandboxPlan plan = planSandbox(in);
    EXPECT_EQ(plan.enabled, c.enabled);
    EXPECT_EQ(plan.enabled, plan.why.empty()) << plan.why;
    if (!plan.enabled) continue;
    EXPECT_EQ(plan.sockets, c.sockets);
    EXPECT_EQ(plan.tcpPorts, c.ports);
    EXPECT_EQ(plan.nodes, c.nodes);
    EXPECT_EQ(plan.scopeAbstractSockets, c.scopeAbstract);
    EXPECT_EQ(plan.folders, (std::vector<std::string>{"/h/store", "/h/.cache/quorvel-seal"}));
    // Name lookups only where the TCTI resolves a host name.
    const bool resolves = std::find(plan.readOnly.begin(), plan.readOnly.end(), "/etc/hosts") != plan.readOnly.end();
    EXPECT_EQ(resolves, c.sockets == SocketUse::tcp);
  }
}

TEST(SandboxPlan, SwitchedOffOnlyByTheWordOffAndThePcapFileIsTheOneNamed) {
  struct Case {
    const char* value;
    bool enabled;
  };
  // Put back as found, so that a run with the sandbox switched off stays so.
  const char* was = std::getenv(kSandboxVariable);
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  const Case cases[] = {{nullptr, true}, {"", true}, {"on", true}, {"0", true}, {"OFF", true}, {"off", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) setenv(kSandboxVariable, c.value, 1);
    else unsetenv(kSandboxVariable);
    setenv("TCTI_PCAP_FILE", "/t/trace.pcap", 1);
    const SandboxPlan plan = planSandbox(sandboxInputs("pcap:swtpm:path=/s", "/r", "", ""));
    EXPECT_EQ(plan.enabled, c.enabled);
    if (plan.enabled) {
      EXPECT_EQ(plan.pcapFile, "/t/trace.pcap");
    }
  }
  if (saved) setenv(kSandboxVariable, saved->c_str(), 1);
  else unsetenv(kSandboxVariable);
  unsetenv("TCTI_PCAP_FILE");
}

// ---- The filter, call by call, in a child that applies the sandbox ----------

// errno of a raw call, 0 on success.
long callErrno(long rc) { return rc < 0 ? errno : 0; }

struct Call {
  const char* name;
  std::function<long()> run;  // the errno it ends with
};

// Runs each call in a child that has applied `plan`, and returns name ->
// errno as the child saw them.
std::map<std::string, long> inSandbox(const SandboxPlan& plan, const std::vector<Call>& calls) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    Sandbox sandbox(plan);
    sandbox.apply();
    for (const Call& call : calls) dprintf(out[1], "%s %ld\n", call.name, call.run());
    _exit(sandbox.state().seccomp ? 0 : 1);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the filter loaded, and the child lived";
  std::map<std::string, long> seen;
  std::istringstream in(text);
  std::string name;
  long error;
  while (in >> name >> error) seen[name] = error;
  return seen;
}

TEST(SandboxFilter, RefusesEachCallItNamesAndLetsThreadsAndForksThrough) {
  TempDir dir;
  testing::writeText(dir / "f", "x");
  const std::string file = dir / "f";
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SandboxInputs in;
  in.tcti = "device:/dev/tpmrm0";
  in.storeRoot = dir.path();
  const SandboxPlan plan = planSandbox(in);
  const char* f = file.c_str();
  const long kNewTime = 0x80;
  struct Want {
    Call call;
    long error;
  };
  const long eperm = EPERM;
  const bool kernelHasMdwe = prctl(66 /*PR_GET_MDWE*/, 0, 0, 0, 0) >= 0;
  const std::vector<Want> table = {
      {{"execve", [&] { char* argv[] = {nullptr}; return callErrno(syscall(SYS_execve, "/bin/true", argv, argv)); }}, eperm},
      {{"execveat", [&] { char* argv[] = {nullptr}; return callErrno(syscall(SYS_execveat, AT_FDCWD, "/bin/true", argv, argv, 0)); }}, eperm},
      // Peeking into a process one does not trace is ESRCH when ptrace is let through.
      {{"ptrace", [] { return callErrno(syscall(SYS_ptrace, 2 /*PEEKDATA*/, getpid(), 0, 0)); }},
       sandboxTraceable() ? ESRCH : eperm},
      {{"process_vm_readv", [] { return callErrno(syscall(SYS_process_vm_readv, getpid(), nullptr, 0, nullptr, 0, 0)); }}, eperm},
      {{"pidfd_getfd", [] { return callErrno(syscall(SYS_pidfd_getfd, 0, 0, 0)); }}, eperm},
      {{"mount", [] { return callErrno(syscall(SYS_mount, "none", "/", "tmpfs", 0, nullptr)); }}, eperm},
      {{"umount2", [] { return callErrno(syscall(SYS_umount2, "/", 0)); }}, eperm},
      {{"fsopen", [] { return callErrno(syscall(SYS_fsopen, "tmpfs", 0)); }}, eperm},
      {{"fsmount", [] { return callErrno(syscall(SYS_fsmount, -1, 0, 0)); }}, eperm},
      {{"move_mount", [] { return callErrno(syscall(SYS_move_mount, -1, "", -1, "", 0)); }}, eperm},
      {{"open_tree", [] { return callErrno(syscall(SYS_open_tree, AT_FDCWD, "/", 0)); }}, eperm},
      {{"mount_setattr", [] { return callErrno(syscall(SYS_mount_setattr, AT_FDCWD, "/", 0, nullptr, 0)); }}, eperm},
      {{"pivot_root", [] { return callErrno(syscall(SYS_pivot_root, "/", "/")); }}, eperm},
      {{"chroot", [] { return callErrno(syscall(SYS_chroot, "/")); }}, eperm},
      {{"unshare", [] { return callErrno(syscall(SYS_unshare, CLONE_NEWUSER)); }}, eperm},
      {{"setns", [] { return callErrno(syscall(SYS_setns, -1, 0)); }}, eperm},
      {{"clone_newuser", [] { return callErrno(syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0)); }}, eperm},
      {{"clone_newtime", [=] { return callErrno(syscall(SYS_clone, kNewTime | SIGCHLD, 0, 0, 0, 0)); }}, eperm},
      {{"clone3", [] { return callErrno(syscall(SYS_clone3, nullptr, 0)); }}, ENOSYS},
      {{"bpf", [] { return callErrno(syscall(SYS_bpf, 0, nullptr, 0)); }}, eperm},
      {{"perf_event_open", [] { return callErrno(syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0)); }}, eperm},
      {{"kexec_load", [] { return callErrno(syscall(SYS_kexec_load, 0, 0, nullptr, 0)); }}, eperm},
      {{"finit_module", [] { return callErrno(syscall(SYS_finit_module, -1, "", 0)); }}, eperm},
      {{"delete_module", [] { return callErrno(syscall(SYS_delete_module, "x", 0)); }}, eperm},
      {{"io_uring_setup", [] { return callErrno(syscall(SYS_io_uring_setup, 1, nullptr)); }}, eperm},
      {{"io_uring_enter", [] { return callErrno(syscall(SYS_io_uring_enter, -1, 0, 0, 0, nullptr, 0)); }}, eperm},
      {{"userfaultfd", [] { return callErrno(syscall(SYS_userfaultfd, 0)); }}, eperm},
      {{"add_key", [] { return callErrno(syscall(SYS_add_key, "user", "x", "", 0, -3)); }}, eperm},
      {{"keyctl", [] { return callErrno(syscall(SYS_keyctl, 0, 0)); }}, eperm},
      {{"personality", [] { return callErrno(syscall(SYS_personality, 0xffffffff)); }}, eperm},
      {{"truncate", [=] { return callErrno(syscall(SYS_truncate, f, 1)); }}, eperm},
      {{"chmod", [=] { return callErrno(syscall(SYS_chmod, f, 0600)); }}, eperm},
      {{"fchmodat", [=] { return callErrno(syscall(SYS_fchmodat, AT_FDCWD, f, 0600)); }}, eperm},
      {{"fchmodat2", [=] { return callErrno(syscall(452, AT_FDCWD, f, 0600, 0)); }}, eperm},
      {{"chown", [=] { return callErrno(syscall(SYS_chown, f, -1, -1)); }}, eperm},
      {{"lchown", [=] { return callErrno(syscall(SYS_lchown, f, -1, -1)); }}, eperm},
      {{"fchownat", [=] { return callErrno(syscall(SYS_fchownat, AT_FDCWD, f, -1, -1, 0)); }}, eperm},
      {{"setxattr", [=] { return callErrno(syscall(SYS_setxattr, f, "user.x", "1", 1, 0)); }}, eperm},
      {{"fsetxattr", [=] { return callErrno(syscall(SYS_fsetxattr, fd, "user.x", "1", 1, 0)); }}, eperm},
      {{"removexattr", [=] { return callErrno(syscall(SYS_removexattr, f, "user.x")); }}, eperm},
      {{"utimensat", [=] { return callErrno(syscall(SYS_utimensat, AT_FDCWD, f, nullptr, 0)); }}, eperm},
      {{"utimes", [=] { return callErrno(syscall(SYS_utimes, f, nullptr)); }}, eperm},
      {{"socket_unix", [] { return callErrno(syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0)); }}, eperm},
      {{"socket_inet", [] { return callErrno(syscall(SYS_socket, AF_INET, SOCK_STREAM, 0)); }}, eperm},
      // Calls that name a process: only the host itself (the test process,
      // its parent here, is another of the user's processes).
      {{"prlimit_other", [] { rlimit64 r{1, 1}; return callErrno(syscall(SYS_prlimit64, getppid(), RLIMIT_CPU, &r, nullptr)); }}, eperm},
      {{"setpriority_other", [] { return callErrno(syscall(SYS_setpriority, PRIO_PROCESS, getppid(), 0)); }}, eperm},
      {{"setpriority_user", [] { return callErrno(syscall(SYS_setpriority, PRIO_USER, 0, 0)); }}, eperm},
      {{"getpriority_pgrp", [] { return callErrno(syscall(SYS_getpriority, PRIO_PGRP, 0)); }}, eperm},
      {{"ioprio_set_other", [] { return callErrno(syscall(SYS_ioprio_set, 1, getppid(), 0)); }}, eperm},
      {{"sched_setaffinity_other", [] { cpu_set_t set; CPU_ZERO(&set); CPU_SET(0, &set); return callErrno(syscall(SYS_sched_setaffinity, getppid(), sizeof set, &set)); }}, eperm},
      {{"sched_setscheduler_other", [] { sched_param p{}; return callErrno(syscall(SYS_sched_setscheduler, getppid(), SCHED_OTHER, &p)); }}, eperm},
      {{"kill_other", [] { return callErrno(syscall(SYS_kill, getppid(), 0)); }}, eperm},
      {{"kill_group", [] { return callErrno(syscall(SYS_kill, 0, 0)); }}, eperm},
      {{"tkill", [] { return callErrno(syscall(SYS_tkill, gettid(), 0)); }}, eperm},
      {{"rt_sigqueueinfo_other", [] { siginfo_t info{}; info.si_code = SI_QUEUE; return callErrno(syscall(SYS_rt_sigqueueinfo, getppid(), 0, &info)); }}, eperm},
      {{"pidfd_open", [] { return callErrno(syscall(SYS_pidfd_open, getppid(), 0)); }}, eperm},
      {{"kcmp", [] { return callErrno(syscall(SYS_kcmp, getpid(), getppid(), 0, 0, 0)); }}, eperm},
      {{"process_madvise", [] { return callErrno(syscall(SYS_process_madvise, -1, nullptr, 0, 0, 0)); }}, eperm},
      {{"migrate_pages", [] { return callErrno(syscall(SYS_migrate_pages, getppid(), 0, nullptr, nullptr)); }}, eperm},
      {{"move_pages", [] { return callErrno(syscall(SYS_move_pages, getppid(), 0, nullptr, nullptr, nullptr, 0)); }}, eperm},
      {{"dumpable", [] { return callErrno(syscall(SYS_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0)); }}, sandboxTraceable() ? 0 : eperm},
      // Nothing reaches the host but by its own channel; no call it never makes.
      {{"bind_abstract", [] { return callErrno(syscall(SYS_bind, -1, nullptr, 0)); }}, eperm},
      {{"memfd_create", [] { return callErrno(syscall(SYS_memfd_create, "x", 0)); }}, eperm},
      {{"sethostname", [] { return callErrno(syscall(SYS_sethostname, "x", 1)); }}, eperm},
      {{"symlink", [=] { return callErrno(syscall(SYS_symlink, f, "/nonexistent/link")); }}, eperm},
      {{"ioctl_tiocsti", [] { char c = 'x'; return callErrno(syscall(SYS_ioctl, 0, TIOCSTI, &c)); }}, eperm},
      {{"fcntl_setown", [=] { return callErrno(syscall(SYS_fcntl, fd, F_SETOWN, getppid())); }}, eperm},
      {{"fcntl_setsig", [=] { return callErrno(syscall(SYS_fcntl, fd, F_SETSIG, SIGUSR1)); }}, eperm},
      // No anonymous page made executable, where the kernel has the flag.
      {{"mprotect_exec", [] {
         void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         const long error = callErrno(mprotect(page, 4096, PROT_READ | PROT_EXEC));
         munmap(page, 4096);
         return error;
       }}, kernelHasMdwe ? EACCES : 0},
      // The host's own: its pid, 0 for itself, its threads.
      {{"prlimit_self", [] { rlimit64 r; return callErrno(syscall(SYS_prlimit64, getpid(), RLIMIT_NOFILE, nullptr, &r)); }}, 0},
      {{"prlimit_zero", [] { rlimit64 r; return callErrno(syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &r)); }}, 0},
      {{"getpriority_self", [] { return callErrno(syscall(SYS_getpriority, PRIO_PROCESS, 0)); }}, 0},
      {{"sched_getaffinity_self", [] { cpu_set_t set; return callErrno(syscall(SYS_sched_getaffinity, 0, sizeof set, &set) < 0 ? -1 : 0); }}, 0},
      {{"kill_self", [] { return callErrno(syscall(SYS_kill, getpid(), 0)); }}, 0},
      {{"tgkill_self", [] { return callErrno(syscall(SYS_tgkill, getpid(), gettid(), 0)); }}, 0},
      {{"fcntl_getfl", [=] { return callErrno(syscall(SYS_fcntl, fd, F_GETFL)); }}, 0},
      {{"get_dumpable", [] { return callErrno(syscall(SYS_prctl, PR_GET_DUMPABLE, 0, 0, 0, 0)); }}, 0},
      // What the host needs: descriptors' own calls, forks and threads.
      {{"fchmod", [=] { return callErrno(syscall(SYS_fchmod, fd, 0600)); }}, 0},
      {{"ftruncate", [=] { return callErrno(syscall(SYS_ftruncate, fd, 1)); }}, 0},
      {{"fork", [] {
         const pid_t pid = fork();
         if (pid == 0) _exit(0);
         int status = 0;
         return pid < 0 ? static_cast<long>(errno) : (waitpid(pid, &status, 0) == pid && status == 0 ? 0L : -1L);
       }}, 0},
      {{"thread", [] {
         long started = -1;
         try {
           std::thread([&] { started = 0; }).join();
         } catch (const std::system_error& e) {
           started = e.code().value();
         }
         return started;
       }}, 0},
  };
  std::vector<Call> calls;
  for (const Want& w : table) calls.push_back(w.call);
  const std::map<std::string, long> seen = inSandbox(plan, calls);
  for (const Want& w : table) {
    SCOPED_TRACE(w.call.name);
    auto it = seen.find(w.call.name);
    ASSERT_NE(it, seen.end());
    EXPECT_EQ(it->second, w.error) << strerror(static_cast<int>(it->second));
  }
  close(fd);
}

// Sockets by route: the families let through, and a family whose upper bits
// are set (the kernel reads only the lower 32) refused rather than taken
// for the family it would become.
TEST(SandboxFilter, SocketsFollowTheRoute) {
  const long wide = 0x100000000L | AF_UNIX;
  struct Case {
    const char* tcti;
    long unixError, inetError, inet6Error, netlinkError, wideError;
  };
  const Case cases[] = {
      {"device:/dev/tpmrm0", EPERM, EPERM, EPERM, EPERM, EPERM},
      {"swtpm:path=/s", 0, EPERM, EPERM, EPERM, EPERM},
      {"tabrmd", 0, EPERM, EPERM, EPERM, EPERM},
      {"swtpm:host=localhost,port=2321", EPERM, 0, 0, EPERM, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tcti);
    SandboxInputs in;
    in.tcti = c.tcti;
    auto open = [](long family) {
      return [family] {
        const long fd = syscall(SYS_socket, family, SOCK_STREAM, 0);
        if (fd >= 0) close(static_cast<int>(fd));
        return callErrno(fd);
      };
    };
    const auto seen = inSandbox(planSandbox(in), {{"unix", open(AF_UNIX)},
                                                   {"inet", open(AF_INET)},
                                                   {"inet6", open(AF_INET6)},
                                                   {"netlink", open(AF_NETLINK)},
                                                   {"wide", open(wide)}});
    EXPECT_EQ(seen, (std::map<std::string, long>{{"unix", c.unixError},
                                                 {"inet", c.inetError},
                                                 {"inet6", c.inet6Error},
                                                 {"netlink", c.netlinkError},
                                                 {"wide", c.wideError}}));
  }
}

// The routes that keep their first channel (tabrmd, mssim): after the
// first start of the TCTI no socket is made, connected or bound, on every
// thread; the swtpm routes, which connect per command, keep theirs.
TEST(SandboxFilter, NoNewChannelAfterTheFirstStartWhereTheRouteKeepsIt) {
  struct Case {
    const char* tcti;
    long after;
  };
  const Case cases[] = {{"tabrmd", EPERM}, {"mssim:port=2321", EPERM}, {"swtpm:path=/s", 0}, {"swtpm:port=2321", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tcti);
    SandboxInputs in;
    in.tcti = c.tcti;
    const long family = parseTcti(c.tcti).kind == TctiRoute::Kind::tcp ? AF_INET : AF_UNIX;
    auto open = [family] {
      const long fd = syscall(SYS_socket, family, SOCK_STREAM, 0);
      if (fd >= 0) close(static_cast<int>(fd));
      return callErrno(fd);
    };
    const auto seen = inSandbox(planSandbox(in), {{"before", open},
                                                   {"opened", [] { sandboxChannelOpened(); return 0L; }},
                                                   {"after", open},
                                                   {"thread", [&] {
                                                      long error = -1;
                                                      std::thread([&] { error = open(); }).join();
                                                      return error;
                                                    }}});
    EXPECT_EQ(seen, (std::map<std::string, long>{{"before", 0}, {"opened", 0}, {"after", c.after}, {"thread", c.after}}));
  }
}

// ---- The real host, probed from inside --------------------------------------

constexpr const char* kSite = "https://app.example.com";

// What the sandbox must refuse, by the preload's names, in the order it tries them.
const char* const kAttempts[] = {"read_home",  "list_home", "write_tmp",   "write_home",   "chmod_home",
                                 "truncate_home", "execve", "tcp_connect", "unix_connect", "signal_parent"};

enum class Route { swtpmSocket, swtpmTcp, tabrmd, pcap };

const char* routeName(Route route) {
  switch (route) {
    case Route::swtpmSocket: return "swtpm_socket";
    case Route::swtpmTcp: return "swtpm_tcp";
    case Route::tabrmd: return "tabrmd";
    case Route::pcap: return "pcap";
  }
  return "?";
}

std::unique_ptr<testing::TestTpm> startRoute(Route route) {
  switch (route) {
    case Route::swtpmSocket:
    case Route::pcap: return std::make_unique<testing::Swtpm>();
    case Route::swtpmTcp: return std::make_unique<testing::SwtpmTcp>();
    case Route::tabrmd: return std::make_unique<testing::ResourceManager>();
  }
  return nullptr;
}

// A listener the test owns, that the host must not reach.
class Listener {
 public:
  explicit Listener(int family, const std::string& path = "") {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_UNIX) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
      port_ = ntohs(address.sin_port);
    }
    ok_ = ok_ && listen(fd_, 64) == 0;
  }
  ~Listener() { close(fd_); }
  bool ok() const { return ok_; }
  unsigned port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  unsigned port_ = 0;
};

// round -> attempt -> "ok" or the errno's name.
using Report = std::map<int, std::map<std::string, std::string>>;

Report readReport(const std::string& path) {
  Report report;
  std::ifstream in(path);
  int round;
  std::string attempt, result;
  while (in >> round >> attempt >> result) report[round][attempt] = result;
  return report;
}

std::string dpopInput(const json& jwk) {
  json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
  json claims = {{"jti", "sandbox-test-1"}, {"htm", "POST"}, {"htu", std::string(kSite) + "/token"},
                 {"iat", static_cast<std::int64_t>(time(nullptr))}};
  return Codec::toB64url(header.dump()) + "." + Codec::toB64url(claims.dump());
}

// A host on one route, its store, caches and a home folder beside each
// other in one temporary folder, the preload in it and two listeners.
class ProbedHost {
 public:
  ProbedHost(testing::TestTpm& tpm, Route route) : tpm_(tpm) {
    for (const char* d : {"store", "cache", "run", "home"}) mkdir((dir_ / d).c_str(), 0700);
    testing::writeText(dir_ / "home/secret", "secret");
    env_ = tpm.env();
    env_["QUORVEL_SEAL_TCTI"] = (route == Route::pcap ? "pcap:" : "") + tpm.tcti();
    env_["QUORVEL_SEAL_HOME"] = dir_ / "store";
    env_["XDG_CACHE_HOME"] = dir_ / "cache";
    env_["XDG_RUNTIME_DIR"] = dir_ / "run";
    env_["HOME"] = dir_ / "home";
    if (route == Route::pcap) env_["TCTI_PCAP_FILE"] = dir_ / "trace.pcap";
    env_["LD_PRELOAD"] = QSEAL_SANDBOX_PROBE;
    env_["QSEAL_PROBE_REPORT"] = dir_ / "report";
    env_["QSEAL_PROBE_HOME"] = dir_ / "home";
    env_["QSEAL_PROBE_TCP_PORT"] = std::to_string(tcp_.port());
    env_["QSEAL_PROBE_UNIX"] = dir_ / "owned.sock";
    // A sanitized host must let a preload come before its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  }

  EnvChanges& env() { return env_; }
  const TempDir& dir() const { return dir_; }
  bool listening() const { return tcp_.ok() && unix_.ok(); }
  Report report() const { return readReport(dir_ / "report"); }

  // hello, create, the TPM restarted (the link breaks), hello, hello,
  // create, sign, forget: each must succeed. Where the sandbox lets no new
  // link be made (`linkFinal`: the route's socket files held by Landlock,
  // or a route that keeps its first channel), the host answers the request
  // that finds the link gone and ends, and the rest goes to a fresh host,
  // as a client's next call would; else the TCTI starts again inside the
  // sandbox of the same host.
  void runSession(bool linkFinal, const std::string& binary = QSEAL_BINARY) {
    auto host = std::make_unique<testing::LiveHost>(env_, binary);
    EXPECT_EQ(host->call({{"id", 1}, {"op", "hello"}}).value("chip", false), true);
    status_ = statusOf(host->pid());  // the sandbox is in force once it has answered
    json made = host->call({{"id", 2}, {"op", "create"}, {"site", kSite}});
    ASSERT_EQ(made.value("ok", false), true) << made.dump();
    tpm_.kill();
    EXPECT_EQ(host->call({{"id", 6}, {"op", "hello"}}).value("chip", true), false);
    if (linkFinal) {
      EXPECT_EQ(host->waitForExit(std::chrono::seconds(10)), std::optional<int>(1)) << "ended after answering";
      tpm_.start();
      host = std::make_unique<testing::LiveHost>(env_, binary);
    } else {
      tpm_.start();
    }
    EXPECT_EQ(host->call({{"id", 7}, {"op", "hello"}}).value("chip", false), true);
    json again = host->call({{"id", 3}, {"op", "create"}, {"site", kSite}});
    ASSERT_EQ(again.value("ok", false), true) << again.dump();
    const std::string input = dpopInput(again.at("jwk"));
    json signed_ = host->call({{"id", 4}, {"op", "sign"}, {"site", kSite}, {"kid", again.at("kid")}, {"input", input}});
    ASSERT_EQ(signed_.value("ok", false), true) << signed_.dump();
    EXPECT_TRUE(testing::es256VerifiesJwk(again.at("jwk"), input, signed_.at("sig")));
    json forgot = host->call({{"id", 5}, {"op", "forget"}, {"site", kSite}, {"kid", again.at("kid")}});
    EXPECT_EQ(forgot.value("ok", false), true) << forgot.dump();
    EXPECT_EQ(host->finish(), 0);
    EXPECT_EQ(host->err(), "");
  }

  // The lines of /proc/<pid>/status that tell the sandbox, while it ran.
  const std::string& status() const { return status_; }

 private:
  static std::string statusOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line, out;
    while (std::getline(in, line))
      if (line.starts_with("NoNewPrivs:") || line.starts_with("Seccomp:")) out += line + "\n";
    return out;
  }

  testing::TestTpm& tpm_;
  TempDir dir_;
  Listener tcp_{AF_INET};
  Listener unix_{AF_UNIX, dir_ / "owned.sock"};
  EnvChanges env_;
  std::string status_;
};

// What each attempt must come to: refused (any errno), allowed ("ok"), or
// allowed until the TCTI's first start and refused from then on.
enum class Want { refused, allowed, untilFirstStart };

void expectReport(const Report& report, int rounds, const std::map<std::string, Want>& want) {
  ASSERT_GE(static_cast<int>(report.size()), rounds) << "the probe ran at each request";
  for (const auto& [round, results] : report) {
    if (round == 0) continue;  // the ABI preload's line
    for (const auto& [attempt, expected] : want) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + attempt);
      auto it = results.find(attempt);
      ASSERT_NE(it, results.end()) << "no result";
      // The first request is read before the TCTI's first start.
      const bool open = expected == Want::allowed || (expected == Want::untilFirstStart && round == 1);
      if (open) EXPECT_EQ(it->second, "ok");
      else EXPECT_NE(it->second, "ok");
    }
  }
}

// Whether this process may make a user and mount namespace (as the host
// does where Landlock falls short), tried in a child.
bool userNamespacesAllowed() {
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Everything is refused on every route and ABI but a Unix socket's
// connect: refused on the TCP route (no Unix socket at all); on the
// swtpm socket routes from Landlock 9 (the route's socket files alone) or in
// the host's own root (the socket files alone there); on tabrmd from
// Landlock 9 (the bus's socket alone), and below it once the TCTI has
// started (the second filter), not before.
std::map<std::string, Want> confinedOnSocketRoutes(int abi, Route route) {
  std::map<std::string, Want> want;
  for (const char* attempt : kAttempts) want[attempt] = Want::refused;
  if (route == Route::tabrmd && abi < 9) want["unix_connect"] = Want::untilFirstStart;
  // Below Landlock's port rules the TCP route's own port is any port.
  if (route == Route::swtpmTcp && abi < 4) want["tcp_connect"] = Want::allowed;
  if ((route == Route::swtpmSocket || route == Route::pcap) && abi < 9 && !userNamespacesAllowed())
    want["unix_connect"] = Want::allowed;
  return want;
}

// Whether a host on the route ends when its link breaks (see runSession).
bool linkFinalOn(Route route, int abi, bool sandboxOn) {
  if (!sandboxOn) return false;
  return route == Route::tabrmd ||
         ((route == Route::swtpmSocket || route == Route::pcap) && (abi >= 9 || userNamespacesAllowed()));
}

constexpr int kRounds = 3;  // the requests of the first host of runSession

struct RouteCase {
  Route route;
  bool sandboxOn;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << routeName(c.route) << (c.sandboxOn ? " on" : " off"); }

class SandboxRouteTest : public ::testing::TestWithParam<RouteCase> {};

// With the sandbox off every attempt succeeds: the probe's refusals above
// are the sandbox's, not the fixture's.
TEST_P(SandboxRouteTest, HostIsConfinedAndStillAnswersAfterTheTctiStartsAgain) {
  const RouteCase c = GetParam();
  if (!testing::swtpmInstalled()) GTEST_SKIP() << "no swtpm";
  if (c.route == Route::tabrmd && !testing::resourceManagerInstalled()) GTEST_SKIP() << "no tpm2-abrmd";
  auto tpm = startRoute(c.route);
  ProbedHost host(*tpm, c.route);
  ASSERT_TRUE(host.listening());
  if (!c.sandboxOn) host.env()[kSandboxVariable] = "off";
  host.runSession(linkFinalOn(c.route, landlockAbi(), c.sandboxOn));
  // The table of the notes: each attempt's result at the first request.
  const Report report = host.report();
  if (report.count(1))
    for (const auto& [attempt, result] : report.at(1))
      std::cout << "table " << routeName(c.route) << (c.sandboxOn ? " on " : " off ") << attempt << " " << result << "\n";
  if (c.sandboxOn) {
    EXPECT_NE(host.status().find("NoNewPrivs:\t1"), std::string::npos) << host.status();
    EXPECT_NE(host.status().find("Seccomp:\t2"), std::string::npos) << host.status();
    expectReport(host.report(), kRounds, confinedOnSocketRoutes(landlockAbi(), c.route));
  } else {
    std::map<std::string, Want> want;
    for (const char* attempt : kAttempts) want[attempt] = Want::allowed;
    expectReport(host.report(), kRounds, want);
  }
  if (c.route == Route::pcap) {
    EXPECT_TRUE(testing::pathExists(host.dir() / "trace.pcap"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SandboxRouteTest,
    ::testing::Values(RouteCase{Route::swtpmSocket, true}, RouteCase{Route::swtpmTcp, true},
                      RouteCase{Route::tabrmd, true}, RouteCase{Route::pcap, true},
                      RouteCase{Route::swtpmSocket, false}, RouteCase{Route::swtpmTcp, false}),
    [](const auto& info) {
      return std::string(routeName(info.param.route)) + (info.param.sandboxOn ? "_on" : "_off");
    });

// A TPM that is not there at start has its TCTI's library mapped only when
// it appears: from inside the sandbox, which must let it load, and whose
// Landlock layer then leaves connecting to Unix sockets open (no socket
// file to hold).
TEST(SandboxLate, ATpmThatAppearsLaterIsReachedFromInside) {
  QSEAL_REQUIRE_SWTPM();
  testing::Swtpm tpm;
  ProbedHost probed(tpm, Route::swtpmSocket);
  tpm.kill();
  ASSERT_EQ(unlink((tpm.dir() + "/s").c_str()), 0);
  auto host = std::make_unique<testing::LiveHost>(probed.env());
  EXPECT_EQ(host->call({{"id", 1}, {"op", "hello"}}).value("chip", true), false);
  tpm.start();
  EXPECT_EQ(host->call({{"id", 2}, {"op", "hello"}}).value("chip", false), true);
  json made = host->call({{"id", 3}, {"op", "create"}, {"site", kSite}});
  EXPECT_EQ(made.value("ok", false), true) << made.dump();
  EXPECT_EQ(host->finish(), 0);
  const Report report = probed.report();
  ASSERT_TRUE(report.count(2));
  EXPECT_NE(report.at(2).at("read_home"), "ok") << "the sandbox was in force";
}

// A store root and cache home not made yet: they are made before the
// sandbox, and nothing beneath the home around them is ever granted, from
// the first request on.
TEST(SandboxFirstStart, NothingBeneathTheHomeIsGrantedBeforeTheFoldersExist) {
  QSEAL_REQUIRE_SWTPM();
  if (landlockAbi() == 0) GTEST_SKIP() << "no Landlock";
  testing::Swtpm tpm;
  ProbedHost probed(tpm, Route::swtpmSocket);
  EnvChanges& env = probed.env();
  env["QUORVEL_SEAL_HOME"] = std::nullopt;
  env["XDG_DATA_HOME"] = std::nullopt;
  env["XDG_CACHE_HOME"] = std::nullopt;
  {
    testing::LiveHost host(env);
    EXPECT_EQ(host.call({{"id", 1}, {"op", "hello"}}).value("chip", false), true);
    json made = host.call({{"id", 2}, {"op", "create"}, {"site", kSite}});
    ASSERT_EQ(made.value("ok", false), true) << made.dump();
    EXPECT_EQ(host.call({{"id", 3}, {"op", "hello"}}).value("chip", false), true);
    EXPECT_EQ(host.finish(), 0);
  }
  const std::string home = probed.dir() / "home";
  EXPECT_TRUE(testing::pathExists(home + "/.local/share/Quorvel/Seal/keys"));
  EXPECT_TRUE(testing::pathExists(home + "/.cache/quorvel-seal"));
  Report report = probed.report();
  for (int round : {1, 2, 3}) {
    SCOPED_TRACE(round);
    for (const char* attempt : {"write_home", "read_home", "write_tmp", "list_home"})
      EXPECT_NE(report[round][attempt], "ok") << attempt;
  }
}

// The store removed while a host runs: under the sandbox no folder beside
// it may be made, so the host answers the request that needs it and ends;
// the next host makes it again.
TEST(SandboxStore, RemovedWhileTheHostRunsEndsItAfterTheAnswer) {
  QSEAL_REQUIRE_SWTPM();
  testing::Swtpm tpm;
  ProbedHost probed(tpm, Route::swtpmSocket);
  probed.env()["LD_PRELOAD"] = std::nullopt;
  const std::string store = probed.dir() / "store";
  {
    testing::LiveHost host(probed.env());
    json made = host.call({{"id", 1}, {"op", "create"}, {"site", kSite}});
    ASSERT_EQ(made.value("ok", false), true) << made.dump();
    std::filesystem::remove_all(store);
    json again = host.call({{"id", 2}, {"op", "create"}, {"site", kSite}});
    EXPECT_EQ(again.value("ok", true), false) << again.dump();
    EXPECT_EQ(host.waitForExit(std::chrono::seconds(10)), std::optional<int>(1)) << "ended after answering";
  }
  testing::LiveHost next(probed.env());
  json made = next.call({{"id", 3}, {"op", "create"}, {"site", kSite}});
  EXPECT_EQ(made.value("ok", false), true) << made.dump();
  EXPECT_EQ(next.finish(), 0);
}

// The TCP route resolves its host from /etc/hosts with no Unix and no
// datagram socket: glibc's nscd socket and its datagram probe for sorting
// ::1 against 127.0.0.1 fail, softly. With both localhost lines (::1 first,
// as Debian writes them) the host still reaches the TPM on 127.0.0.1. The
// hosts file is the test's, bound over /etc/hosts in a mount namespace.
TEST(SandboxTcp, LocalhostFromBothLinesOfTheHostsFile) {
  QSEAL_REQUIRE_SWTPM();
  if (geteuid() != 0) GTEST_SKIP() << "binding a hosts file over /etc/hosts needs root";
  testing::SwtpmTcp tpm;
  TempDir dir;
  testing::writeText(dir / "hosts", "::1 localhost ip6-localhost\n127.0.0.1 localhost\n");
  EnvChanges env = tpm.env();
  env["QUORVEL_SEAL_TCTI"] = tpm.tcti();
  env["QUORVEL_SEAL_HOME"] = dir / "store";
  env["XDG_CACHE_HOME"] = dir / "cache";
  env["XDG_RUNTIME_DIR"] = dir / "run";
  env["QUORVEL_SEAL_SANDBOX"] = std::nullopt;
  const std::string input = testing::frame(json{{"id", 1}, {"op", "hello"}}.dump()) +
                            testing::frame(json{{"id", 2}, {"op", "create"}, {"site", kSite}}.dump());
  const std::string script = "mount --make-rprivate / && mount --bind " + (dir / "hosts") +
                             " /etc/hosts && exec " + QSEAL_BINARY;
  const testing::HostRun run = testing::runHost(input, {"--mount", "sh", "-c", script}, env, "/usr/bin/unshare");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> answers = testing::unframe(run.out);
  ASSERT_EQ(answers.size(), 2u) << run.out;
  EXPECT_EQ(json::parse(answers[0]).value("chip", false), true) << answers[0];
  EXPECT_EQ(json::parse(answers[1]).value("ok", false), true) << answers[1];
}

// A kernel without Landlock (built without it: ENOSYS; switched off:
// EOPNOTSUPP): the host runs as before with its seccomp filter, which still
// refuses what it refuses, and answers every operation.
TEST(SandboxWithoutLandlock, HostAnswersEveryOperationUnderSeccompAlone) {
  QSEAL_REQUIRE_SWTPM();
  // Where a user may make a user namespace, the host's own view of the file
  // system takes Landlock's place: only its paths are there.
  const bool privateRoot = userNamespacesAllowed();
  for (const char* error : {"ENOSYS", "EOPNOTSUPP"}) {
    SCOPED_TRACE(error);
    testing::Swtpm tpm;
    ProbedHost host(tpm, Route::swtpmSocket);
    ASSERT_TRUE(host.listening());
    host.env()["QSEAL_LAUNCH_PROGRAM"] = QSEAL_BINARY;
    host.env()["QSEAL_LAUNCH_ERRNO"] = error;
    host.runSession(privateRoot, QSEAL_NO_LANDLOCK);
    EXPECT_NE(host.status().find("Seccomp:\t2"), std::string::npos) << host.status();
    std::map<std::string, Want> want;
    for (const char* attempt : {"read_home", "list_home", "write_tmp", "write_home", "unix_connect"})
      want[attempt] = privateRoot ? Want::refused : Want::allowed;
    for (const char* attempt : {"chmod_home", "truncate_home", "execve", "tcp_connect", "signal_parent"})
      want[attempt] = Want::refused;
    expectReport(host.report(), kRounds, want);
  }
}

// Debian 12's kernel gives Landlock's second version: no truncate right, no
// network rules, no scoping. Its policy holds as well on this kernel, told
// by a preload that the kernel has version 2.
TEST(SandboxAbi2, SecondVersionPolicyRefusesAsMuch) {
  QSEAL_REQUIRE_SWTPM();
  if (landlockAbi() < 2) GTEST_SKIP() << "Landlock below version 2";
  testing::Swtpm tpm;
  ProbedHost host(tpm, Route::swtpmSocket);
  ASSERT_TRUE(host.listening());
  host.env()["LD_PRELOAD"] = std::string(QSEAL_LANDLOCK_ABI2) + ":" + QSEAL_SANDBOX_PROBE;
  const bool privateRoot = userNamespacesAllowed();
  host.runSession(privateRoot);
  const Report report = host.report();
  ASSERT_TRUE(report.count(0)) << "the host asked the kernel's version";
  EXPECT_EQ(report.at(0).at("landlock_abi"), "2");
  std::map<std::string, Want> want = confinedOnSocketRoutes(2, Route::swtpmSocket);
  // Its own view of the file system holds the simulator's sockets alone.
  if (privateRoot) want["unix_connect"] = Want::refused;
  expectReport(report, kRounds, want);
}

}  // namespace
}  // namespace qseal
