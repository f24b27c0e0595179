// The sandbox's filters as laid out for each architecture Debian builds the
// host for, run in a small interpreter of the classic BPF the generator
// writes: the arm64 programs are checked on any machine, call by call, with
// the numbers libseccomp gives for that architecture.
#include <gtest/gtest.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "seccomp_filters_aarch64.h"
#include "seccomp_filters_x86_64.h"

namespace qseal {
namespace {

constexpr std::uint32_t kAllow = 0x7fff0000, kEperm = 0x00050000 | EPERM, kEnosys = 0x00050000 | ENOSYS,
                        kKill = 0x80000000;
constexpr std::uint32_t kHostPid = 4242;

struct Call {
  int nr;
  std::uint32_t arch;
  std::uint64_t args[6];
};

// The opcodes the generator writes, and nothing else (anything else fails).
std::uint32_t run(const std::vector<sock_filter>& prog, const Call& call) {
  unsigned char data[64] = {};
  std::memcpy(data, &call.nr, 4);
  std::memcpy(data + 4, &call.arch, 4);
  std::memcpy(data + 16, call.args, sizeof call.args);
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& f = prog[pc];
    switch (f.code) {
      case 0x20:  // ld [k]
        std::memcpy(&a, data + f.k, 4);
        break;
      case 0x54:  // and #k
        a &= f.k;
        break;
      case 0x15:  // jeq #k
        pc += a == f.k ? f.jt : f.jf;
        break;
      case 0x35:  // jge #k
        pc += a >= f.k ? f.jt : f.jf;
        break;
      case 0x45:  // jset #k
        pc += (a & f.k) != 0 ? f.jt : f.jf;
        break;
      case 0x06:  // ret #k
        return f.k;
      default:
        ADD_FAILURE() << "opcode " << f.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "ran off the end";
  return 0;
}

template <std::size_t N, std::size_t M>
std::vector<sock_filter> loaded(const sock_filter (&program)[N], const unsigned short (&slots)[M]) {
  std::vector<sock_filter> prog(program, program + N);
  for (unsigned short slot : slots)
    if (slot < N) prog[slot].k = kHostPid;
  return prog;
}

struct Arch {
  const char* name;
  std::uint32_t token;
  std::vector<sock_filter> none, local, tcp, noNewChannel;
};

std::vector<Arch> arches() {
  using namespace qseal;
  return {
      {"x86_64", SCMP_ARCH_X86_64, loaded(filters_x86_64::kNoSockets, filters_x86_64::kNoSocketsPidSlots),
       loaded(filters_x86_64::kLocalSockets, filters_x86_64::kLocalSocketsPidSlots),
       loaded(filters_x86_64::kTcpSockets, filters_x86_64::kTcpSocketsPidSlots),
       loaded(filters_x86_64::kNoNewChannel, filters_x86_64::kNoNewChannelPidSlots)},
      {"aarch64", SCMP_ARCH_AARCH64, loaded(filters_aarch64::kNoSockets, filters_aarch64::kNoSocketsPidSlots),
       loaded(filters_aarch64::kLocalSockets, filters_aarch64::kLocalSocketsPidSlots),
       loaded(filters_aarch64::kTcpSockets, filters_aarch64::kTcpSocketsPidSlots),
       loaded(filters_aarch64::kNoNewChannel, filters_aarch64::kNoNewChannelPidSlots)},
  };
}

TEST(SandboxFilterArch, EachArchitecturesProgramsAnswerCallByCall) {
  for (const Arch& arch : arches()) {
    SCOPED_TRACE(arch.name);
    EXPECT_EQ(arch.token == SCMP_ARCH_X86_64 ? filters_x86_64::kArch : filters_aarch64::kArch, arch.token);
    auto call = [&](const char* name, std::initializer_list<std::uint64_t> args = {}) {
      Call c{seccomp_syscall_resolve_name_arch(arch.token, name), arch.token, {}};
      EXPECT_GE(c.nr, 0) << name;
      std::size_t i = 0;
      for (std::uint64_t a : args) c.args[i++] = a;
      return c;
    };
    struct Want {
      Call call;
      std::uint32_t none, local, tcp;
      const char* what;
    };
    const std::uint32_t A = kAllow, E = kEperm;
    const std::vector<Want> table = {
        {call("read"), A, A, A, "read"},
        {call("openat"), A, A, A, "openat"},
        {call("mmap"), A, A, A, "mmap"},
        {call("futex"), A, A, A, "futex"},
        {call("getrandom"), A, A, A, "getrandom"},
        {call("execve"), E, E, E, "execve"},
        {call("execveat"), E, E, E, "execveat"},
        {call("ptrace"), E, E, E, "ptrace"},
        {call("mount"), E, E, E, "mount"},
        {call("unshare"), E, E, E, "unshare"},
        {call("bpf"), E, E, E, "bpf"},
        {call("io_uring_setup"), E, E, E, "io_uring_setup"},
        {call("memfd_create"), E, E, E, "memfd_create"},
        {call("symlinkat"), E, E, E, "symlinkat"},
        {call("bind"), E, E, E, "bind"},
        {call("listen"), E, E, E, "listen"},
        {call("tkill"), E, E, E, "tkill"},
        {call("pidfd_open"), E, E, E, "pidfd_open"},
        {call("process_madvise"), E, E, E, "process_madvise"},
        {call("clone3"), kEnosys, kEnosys, kEnosys, "clone3"},
        {call("clone", {CLONE_VM | CLONE_THREAD | CLONE_SIGHAND}), A, A, A, "clone a thread"},
        {call("clone", {CLONE_NEWUSER | SIGCHLD}), E, E, E, "clone a namespace"},
        {call("kill", {kHostPid, 0}), A, A, A, "kill the host"},
        {call("kill", {kHostPid + 1, 0}), E, E, E, "kill another"},
        {call("tgkill", {kHostPid, 7, 6}), A, A, A, "tgkill the host"},
        {call("prlimit64", {0, 0, 0, 0}), A, A, A, "prlimit64 of itself"},
        {call("prlimit64", {kHostPid + 1, 0, 1, 0}), E, E, E, "prlimit64 of another"},
        {call("setpriority", {0 /*PRIO_PROCESS*/, kHostPid + 1, 0}), E, E, E, "setpriority of another"},
        {call("setpriority", {0, 0, 0}), A, A, A, "setpriority of itself"},
        {call("prctl", {4 /*PR_SET_DUMPABLE*/, 1}), E, E, E, "become dumpable"},
        {call("prctl", {15 /*PR_SET_NAME*/}), A, A, A, "name a thread"},
        {call("ioctl", {0, 0x5412 /*TIOCSTI*/}), E, E, E, "inject terminal input"},
        {call("ioctl", {0, 0x5401 /*TCGETS*/}), A, A, A, "ask a terminal"},
        {call("socket", {AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC}), E, A, E, "unix stream socket"},
        {call("socket", {AF_UNIX, SOCK_DGRAM}), E, E, E, "unix datagram socket"},
        {call("socket", {AF_INET, SOCK_STREAM}), E, E, A, "tcp socket"},
        {call("socket", {AF_INET6, SOCK_STREAM | SOCK_NONBLOCK}), E, E, A, "tcp6 socket"},
        {call("socket", {AF_INET, SOCK_DGRAM}), E, E, E, "udp socket"},
        {call("socket", {AF_INET, SOCK_RAW}), E, E, E, "raw socket"},
        {call("socket", {AF_NETLINK, SOCK_RAW}), E, E, E, "netlink socket"},
        {call("socket", {0x100000000ULL | AF_UNIX, SOCK_STREAM}), E, E, E, "a family with high bits"},
        {call("connect"), E, A, A, "connect"},
    };
    for (const Want& w : table) {
      SCOPED_TRACE(w.what);
      EXPECT_EQ(run(arch.none, w.call), w.none) << "device route";
      EXPECT_EQ(run(arch.local, w.call), w.local) << "unix-socket route";
      EXPECT_EQ(run(arch.tcp, w.call), w.tcp) << "tcp route";
    }
    // No call at all, and another architecture's numbering.
    for (const auto* prog : {&arch.none, &arch.local, &arch.tcp}) {
      EXPECT_EQ(run(*prog, Call{1000, arch.token, {}}), kEperm);
      EXPECT_EQ(run(*prog, Call{0, arch.token ^ 1, {}}), kKill);
    }
    EXPECT_EQ(run(arch.noNewChannel, call("connect")), kEperm);
    EXPECT_EQ(run(arch.noNewChannel, call("socket", {AF_UNIX, SOCK_STREAM})), kEperm);
    EXPECT_EQ(run(arch.noNewChannel, call("read")), kAllow);
    EXPECT_EQ(run(arch.noNewChannel, Call{0, arch.token ^ 1, {}}), kKill);
  }
}

// x86-64 shares its audit value with x32: those numbers are killed, and -1
// (a call a tracer skipped) is let through.
TEST(SandboxFilterArch, X32NumbersAreKilledOnX8664) {
  const Arch x86 = arches().front();
  EXPECT_EQ(run(x86.local, Call{0x40000000, SCMP_ARCH_X86_64, {}}), kKill);
  EXPECT_EQ(run(x86.local, Call{-1, SCMP_ARCH_X86_64, {}}), kAllow);
}

}  // namespace
}  // namespace qseal
