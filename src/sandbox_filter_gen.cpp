// Build-time tool: writes the host's system-call filters as BPF programs in a
// C++ header, so that the host loads them with seccomp(2) and links no
// libseccomp (loading it alone costs more than the whole sandbox). The
// programs are laid out here, not by seccomp_export_bpf: its tree walks
// twice as many tests per call number as a tree weighed by how many numbers
// each branch holds, and one mask per clone flag costs a test each; that
// walk is most of what loading a filter costs. libseccomp names the calls,
// for the architecture the programs are for.
//
// Usage: sandbox_filter_gen OUT.h [--traceable] [--arch NAME] [--namespace NS]
//   --traceable  lets ptrace and every prctl through (sanitizer builds:
//                LeakSanitizer suspends the threads with ptrace at exit,
//                after making the process dumpable again).
//   --arch NAME  lays the programs out for another architecture (libseccomp's
//                name: x86_64, aarch64, ...); the native one by default.
//   --namespace NS  the C++ namespace of the programs (qseal::filters), so
//                that a test can hold the programs of two architectures.
//
// The filter is an allow-list: every call the host and its libraries make
// on the route, as traced over the whole test suite; every other call
// answers EPERM rather than killing, so that a library's odd path fails as a
// call fails, while whoever made it gains nothing. clone3 answers ENOSYS,
// which makes glibc fall back to clone, whose flags a filter can see. Calls
// that name a process take only the host's own pid, which the host writes
// into each program at load (the programs' kPidSlots name the instructions).

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kCloneNewTime = 0x00000080;

// What the host's route lets it do with sockets: none on the device route;
// stream sockets of the Unix family on the Unix-socket routes, of the
// internet families on the TCP route.
enum class Sockets { none, local, tcp };

// One BPF instruction as the kernel reads it (struct sock_filter).
struct sock_filter_bytes {
  std::uint16_t code;
  std::uint8_t jt;
  std::uint8_t jf;
  std::uint32_t k;
};

// BPF opcodes and return values as the kernel reads them.
constexpr std::uint16_t kLdAbs = 0x20, kJeq = 0x15, kJge = 0x35, kJset = 0x45, kAnd = 0x54, kRet = 0x06;
constexpr std::uint32_t kX32Bit = 0x40000000;
constexpr std::uint32_t kOffNr = 0, kOffArch = 4;
constexpr std::uint32_t argLo(int n) { return 16 + 8 * static_cast<std::uint32_t>(n); }
constexpr std::uint32_t argHi(int n) { return 20 + 8 * static_cast<std::uint32_t>(n); }
constexpr std::uint32_t kRetAllow = 0x7fff0000, kRetEperm = 0x00050000 | EPERM, kRetEnosys = 0x00050000 | ENOSYS,
                        kRetKill = 0x80000000;
// Stands for the host's pid until the host writes it in at load.
constexpr std::uint32_t kPidPlaceholder = 0;

// What a call number leads to: a plain answer, or a look at its arguments.
enum Leaf : int {
  allow,
  eperm,
  enosys,
  kill,
  cloneFlags,    // no new namespaces
  socketKind,    // the route's families, stream sockets only
  selfOrZero,    // argument 0 is 0 or the host's pid
  selfOnly,      // argument 0 is the host's pid
  priority,      // PRIO_PROCESS, and who is 0 or the host
  ioPriority,    // IOPRIO_WHO_PROCESS, and who is 0 or the host
  prctlOption,   // anything but becoming dumpable or traceable again
  fcntlCommand,  // no owner or signal for a descriptor's events, no lease, no notify
  ioctlRequest,  // a terminal's or descriptor's own queries, no input injected
  leafCount
};

// An instruction whose jumps name a leaf (negative: -1 - leaf) or an
// instruction index, resolved to offsets once the program is laid out.
struct Insn {
  std::uint16_t code;
  int jt, jf;
  std::uint32_t k;
  bool pid = false;  // k is the host's pid, written in at load
};

int toLeaf(Leaf leaf) { return -1 - static_cast<int>(leaf); }

struct Segment {
  std::uint32_t low;  // the first call number of a run with one leaf
  Leaf leaf;
  std::uint32_t weight;
};

// A search tree over the runs, split where half of the call numbers lie on
// each side rather than half of the runs: at load the kernel runs the filter
// once for every call number to find those it always allows (it then skips
// the filter for them), and that walk, not the program's length, is what
// loading costs. Leaves that answer at once are jumped to directly.
int emitTree(std::vector<Insn>& out, const std::vector<Segment>& segs, std::size_t from, std::size_t to) {
  if (to - from == 1) return toLeaf(segs[from].leaf);
  std::uint64_t total = 0;
  for (std::size_t i = from; i < to; ++i) total += segs[i].weight;
  std::size_t split = from + 1;
  std::uint64_t left = segs[from].weight, best = UINT64_MAX;
  for (std::size_t i = from + 1; i < to; ++i) {
    const std::uint64_t diff = left * 2 > total ? left * 2 - total : total - left * 2;
    if (diff < best) best = diff, split = i;
    left += segs[i].weight;
  }
  const std::size_t at = out.size();
  out.push_back({kJge, 0, 0, segs[split].low});
  const int below = emitTree(out, segs, from, split);
  const int above = emitTree(out, segs, split, to);
  // A subtree that is one leaf adds no instruction; otherwise it begins
  // where emitTree started writing it.
  out[at].jf = below;
  out[at].jt = above;
  return static_cast<int>(at);
}

struct Program {
  std::vector<unsigned char> bytes;
  std::vector<unsigned> pidSlots;
};

// Classic BPF jumps only forward, by at most 255.
Program assemble(const std::vector<Insn>& prog, const int (&leafAt)[leafCount]) {
  Program out;
  for (std::size_t i = 0; i < prog.size(); ++i) {
    sock_filter_bytes f{prog[i].code, 0, 0, prog[i].k};
    if (prog[i].pid) out.pidSlots.push_back(static_cast<unsigned>(i));
    if (prog[i].code != kRet && prog[i].code != kLdAbs && prog[i].code != kAnd) {
      const int targets[] = {prog[i].jt, prog[i].jf};
      std::uint8_t offsets[2];
      for (int j = 0; j < 2; ++j) {
        const int target = targets[j] < 0 ? leafAt[-1 - targets[j]] : targets[j];
        const int offset = target - static_cast<int>(i) - 1;
        if (target < 0 || offset < 0 || offset > 255) {
          std::fprintf(stderr, "sandbox_filter_gen: jump out of range at %zu\n", i);
          std::exit(1);
        }
        offsets[j] = static_cast<std::uint8_t>(offset);
      }
      f.jt = offsets[0];
      f.jf = offsets[1];
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&f);
    out.bytes.insert(out.bytes.end(), bytes, bytes + sizeof f);
  }
  return out;
}

struct Target {
  std::uint32_t arch;  // libseccomp's token is the kernel's AUDIT_ARCH value
  bool traceable;
};

// The number of a call on the target, or -1 where it has none (libseccomp
// gives calls an architecture lacks negative pseudo-numbers).
int numberOf(const Target& target, const char* name) {
  const int nr = seccomp_syscall_resolve_name_arch(target.arch, name);
  return nr == __NR_SCMP_ERROR || nr < 0 ? -1 : nr;
}

// Another architecture's numbering (i386 beside x86-64) would slip past
// every rule: anything but the target's own is killed.
void emitArchCheck(std::vector<Insn>& prog, const Target& target) {
  prog.push_back({kLdAbs, 0, 0, kOffArch});
  prog.push_back({kJeq, static_cast<int>(prog.size()) + 1, toLeaf(kill), target.arch});
  prog.push_back({kLdAbs, 0, 0, kOffNr});
}

Program build(const Target& target, Sockets sockets) {
  std::map<std::uint32_t, Leaf> calls;
  auto put = [&](Leaf leaf, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const int nr = numberOf(target, name);
      if (nr >= 0) calls[static_cast<std::uint32_t>(nr)] = leaf;
    }
  };
  // Descriptors, files by path (Landlock decides which), the store's own
  // calls (fsync, flock, fchmod of its own descriptors, renames and links).
  put(allow, {"read", "write", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "preadv2", "pwritev2",
              "close", "close_range", "lseek", "_llseek", "dup", "dup2", "dup3", "open", "openat", "openat2", "stat",
              "lstat", "fstat", "newfstatat", "fstatat64", "statx", "statfs", "fstatfs", "access", "faccessat",
              "faccessat2", "readlink", "readlinkat", "getdents", "getdents64", "getcwd", "mkdir", "mkdirat", "rename",
              "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "rmdir", "fsync", "fdatasync", "flock",
              "fchmod", "ftruncate", "fadvise64", "umask"});
  // Memory.
  put(allow, {"brk", "mmap", "munmap", "mprotect", "mremap", "madvise", "msync", "mincore"});
  // Threads, futexes, the host's own ids, time and randomness.
  put(allow, {"exit", "exit_group", "set_robust_list", "get_robust_list", "rseq", "set_tid_address", "futex",
              "futex_waitv", "sched_yield", "sched_get_priority_max", "sched_get_priority_min", "gettid", "getpid",
              "getppid", "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "getgroups", "uname",
              "sysinfo", "getrusage", "times", "getrlimit", "setrlimit", "arch_prctl", "clock_gettime", "clock_getres",
              "gettimeofday", "time", "nanosleep", "clock_nanosleep", "getrandom", "restart_syscall", "wait4",
              "waitid"});
  // Signals the host handles, and waits on descriptors.
  put(allow, {"rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "rt_sigtimedwait", "rt_sigsuspend",
              "rt_sigpending", "signalfd4", "poll", "ppoll", "select", "pselect6", "epoll_create", "epoll_create1",
              "epoll_ctl", "epoll_wait", "epoll_pwait", "epoll_pwait2", "eventfd", "eventfd2", "pipe", "pipe2",
              "timerfd_create", "timerfd_settime", "timerfd_gettime"});
  // Further layers only narrow what the first allows: Landlock's narrower
  // layers after a folder is made, a second filter after the first channel.
  put(allow, {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self", "seccomp"});
  put(cloneFlags, {"clone"});
  put(enosys, {"clone3"});
  // Scheduling is read for any thread (glibc's pthread_getattr_np reads a
  // thread's affinity by its id, which is not the host's pid) and changed
  // for the host alone.
  put(allow, {"sched_getaffinity", "sched_getattr", "sched_getparam", "sched_getscheduler", "sched_rr_get_interval"});
  put(selfOrZero, {"prlimit64", "sched_setaffinity", "sched_setattr", "sched_setparam", "sched_setscheduler"});
  put(selfOnly, {"kill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"});
  put(priority, {"getpriority", "setpriority"});
  put(ioPriority, {"ioprio_get", "ioprio_set"});
  put(prctlOption, {"prctl"});
  put(fcntlCommand, {"fcntl", "fcntl64"});
  put(ioctlRequest, {"ioctl"});
  // A socket route's own channel: sending and receiving on it, and its
  // options. No bind, listen or accept on any route: nothing reaches the
  // host but by the channel it opened.
  if (sockets != Sockets::none) {
    put(socketKind, {"socket"});
    put(allow, {"connect", "sendto", "sendmsg", "sendmmsg", "recvfrom", "recvmsg", "recvmmsg", "getsockname",
                "getpeername", "getsockopt", "setsockopt", "shutdown"});
  }
  // LeakSanitizer's tracer, a process of its own sharing the host's memory,
  // stops the host's threads with ptrace; the host makes itself dumpable
  // and names the tracer for it first.
  if (target.traceable) put(allow, {"ptrace", "prctl"});

  // Runs of call numbers with one leaf, each weighed by how many numbers of
  // the kernel's table it holds (numbers past the last call weigh one).
  constexpr std::uint32_t kTableEnd = 512;
  std::vector<Segment> segs;
  std::uint32_t next = 0;
  for (const auto& [nr, leaf] : calls) {
    if (nr > next) segs.push_back({next, eperm, 0});
    segs.push_back({nr, leaf, 0});
    next = nr + 1;
  }
  segs.push_back({next, eperm, 0});
  std::vector<Segment> merged;
  for (const Segment& seg : segs)
    if (merged.empty() || merged.back().leaf != seg.leaf) merged.push_back(seg);
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const std::uint32_t end = i + 1 < merged.size() ? merged[i + 1].low : kTableEnd;
    merged[i].weight = end > merged[i].low ? end - merged[i].low : 1;
  }

  std::vector<Insn> prog;
  emitArchCheck(prog, target);
  // x86-64 shares its audit value with x32, told apart by a bit of the
  // number; -1, a call a tracer skipped, is let through as libseccomp lets it.
  const bool x86 = target.arch == SCMP_ARCH_X86_64;
  const std::size_t x32 = prog.size();
  if (x86) prog.push_back({kJge, 0, 0, kX32Bit});
  const int root = emitTree(prog, merged, 0, merged.size());
  if (x86) {
    prog[x32].jf = root < 0 ? root : static_cast<int>(x32) + 1;
    prog[x32].jt = static_cast<int>(prog.size());
    prog.push_back({kJeq, toLeaf(allow), toLeaf(kill), 0xffffffff});
  } else if (root < 0) {
    std::exit(1);
  }
  int leafAt[leafCount];
  auto here = [&] { return static_cast<int>(prog.size()); };
  auto next1 = [&] { return static_cast<int>(prog.size()) + 1; };
  // clone: a filter compares a word against a mask, so every namespace flag
  // in one mask; they all lie in the low word the kernel reads.
  leafAt[cloneFlags] = here();
  const std::uint32_t newFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                 CLONE_NEWPID | CLONE_NEWNET | kCloneNewTime;
  prog.push_back({kLdAbs, 0, 0, argLo(0)});
  prog.push_back({kJset, toLeaf(eperm), toLeaf(allow), newFlags});
  // Sockets: all 64 bits of the family are compared (the high word must be
  // zero) although the kernel reads only the low 32, so a value that passes
  // here is the family the kernel uses; the type without its flags must be
  // a stream, which refuses UDP and raw sockets.
  leafAt[socketKind] = here();
  if (sockets != Sockets::none) {
    prog.push_back({kLdAbs, 0, 0, argHi(0)});
    prog.push_back({kJeq, next1(), toLeaf(eperm), 0});
    prog.push_back({kLdAbs, 0, 0, argLo(0)});
    const int typeAt = here() + (sockets == Sockets::local ? 1 : 2);
    if (sockets == Sockets::local) {
      prog.push_back({kJeq, typeAt, toLeaf(eperm), AF_UNIX});
    } else {
      prog.push_back({kJeq, typeAt, next1(), AF_INET});
      prog.push_back({kJeq, typeAt, toLeaf(eperm), AF_INET6});
    }
    prog.push_back({kLdAbs, 0, 0, argLo(1)});
    prog.push_back({kAnd, 0, 0, 0xf});
    prog.push_back({kJeq, toLeaf(allow), toLeaf(eperm), SOCK_STREAM});
  }
  // The kernel reads a pid as an int, the low word.
  leafAt[selfOrZero] = here();
  prog.push_back({kLdAbs, 0, 0, argLo(0)});
  prog.push_back({kJeq, toLeaf(allow), next1(), 0});
  leafAt[selfOnly] = here();
  prog.push_back({kLdAbs, 0, 0, argLo(0)});
  prog.push_back({kJeq, toLeaf(allow), toLeaf(eperm), kPidPlaceholder, true});
  // which, then who: 0 is the caller, else only the host's pid.
  for (const auto& [leaf, which] : {std::pair{priority, 0U /*PRIO_PROCESS*/}, std::pair{ioPriority, 1U /*IOPRIO_WHO_PROCESS*/}}) {
    leafAt[leaf] = here();
    prog.push_back({kLdAbs, 0, 0, argLo(0)});
    prog.push_back({kJeq, next1(), toLeaf(eperm), which});
    prog.push_back({kLdAbs, 0, 0, argLo(1)});
    prog.push_back({kJeq, toLeaf(allow), next1(), 0});
    prog.push_back({kJeq, toLeaf(allow), toLeaf(eperm), kPidPlaceholder, true});
  }
  // A list of values the second argument (or the first) may take, else EPERM.
  auto oneOf = [&](Leaf leaf, int arg, std::initializer_list<std::uint32_t> values, bool refuse) {
    leafAt[leaf] = here();
    prog.push_back({kLdAbs, 0, 0, argLo(arg)});
    std::size_t i = 0;
    for (std::uint32_t value : values) {
      const bool last = ++i == values.size();
      const int miss = last ? toLeaf(refuse ? allow : eperm) : next1();
      prog.push_back({kJeq, toLeaf(refuse ? eperm : allow), miss, value});
    }
  };
  oneOf(prctlOption, 0, {PR_SET_DUMPABLE, PR_SET_PTRACER}, true);
  oneOf(fcntlCommand, 1,
        {F_DUPFD, F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_GETLK, F_SETLK, F_SETLKW, F_DUPFD_CLOEXEC, F_OFD_GETLK,
         F_OFD_SETLK, F_OFD_SETLKW, F_GETPIPE_SZ},
        false);
  oneOf(ioctlRequest, 1, {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX, FIONCLEX}, false);
  const std::pair<Leaf, std::uint32_t> rets[] = {
      {allow, kRetAllow}, {eperm, kRetEperm}, {enosys, kRetEnosys}, {kill, kRetKill}};
  for (const auto& [leaf, value] : rets) {
    leafAt[leaf] = here();
    prog.push_back({kRet, 0, 0, value});
  }
  return assemble(prog, leafAt);
}

// The layer added after the first channel is open: no socket made,
// connected, bound or accepted from then on, every other call as the first
// layer has it.
Program buildNoNewChannel(const Target& target) {
  std::vector<Insn> prog;
  emitArchCheck(prog, target);
  std::vector<std::uint32_t> numbers;
  for (const char* name : {"socket", "socketpair", "connect", "bind", "listen", "accept", "accept4"}) {
    const int nr = numberOf(target, name);
    if (nr >= 0) numbers.push_back(static_cast<std::uint32_t>(nr));
  }
  for (std::uint32_t nr : numbers) prog.push_back({kJeq, toLeaf(eperm), static_cast<int>(prog.size()) + 1, nr});
  prog.back().jf = toLeaf(allow);
  int leafAt[leafCount];
  for (int& at : leafAt) at = -1;
  leafAt[allow] = static_cast<int>(prog.size());
  prog.push_back({kRet, 0, 0, kRetAllow});
  leafAt[eperm] = static_cast<int>(prog.size());
  prog.push_back({kRet, 0, 0, kRetEperm});
  leafAt[kill] = static_cast<int>(prog.size());
  prog.push_back({kRet, 0, 0, kRetKill});
  return assemble(prog, leafAt);
}

void writeProgram(std::string& text, const char* name, const Program& program) {
  text += std::string("inline constexpr sock_filter ") + name + "[] = {\n";
  for (std::size_t at = 0; at < program.bytes.size(); at += sizeof(sock_filter_bytes)) {
    sock_filter_bytes f;
    std::memcpy(&f, program.bytes.data() + at, sizeof f);
    char line[96];
    std::snprintf(line, sizeof line, "    {0x%04x, %u, %u, 0x%08x},\n", f.code, f.jt, f.jf, f.k);
    text += line;
  }
  text += "};\n";
  text += std::string("inline constexpr unsigned short ") + name + "PidSlots[] = {";
  for (unsigned slot : program.pidSlots) text += std::to_string(slot) + ", ";
  text += "0xffff};\n\n";  // one past the slots, so that no list is empty
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sandbox_filter_gen OUT.h [--traceable] [--arch NAME]\n");
    return 2;
  }
  Target target{seccomp_arch_native(), false};
  std::string space = "qseal::filters";
  for (int i = 2; i < argc; ++i) {
    if (argv[i][0] == '\0') {
      continue;  // an empty argument from a generator expression that is off
    } else if (std::strcmp(argv[i], "--traceable") == 0) {
      target.traceable = true;
    } else if (std::strcmp(argv[i], "--namespace") == 0 && i + 1 < argc) {
      space = argv[++i];
    } else if (std::strcmp(argv[i], "--arch") == 0 && i + 1 < argc) {
      target.arch = seccomp_arch_resolve_name(argv[++i]);
      if (target.arch == 0) {
        std::fprintf(stderr, "sandbox_filter_gen: unknown architecture %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "sandbox_filter_gen: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  char arch[16];
  std::snprintf(arch, sizeof arch, "0x%08x", target.arch);
  std::string text =
      "// Written by sandbox_filter_gen at build time; do not edit.\n"
      "#pragma once\n#include <linux/filter.h>\n\nnamespace " + space + " {\n\n";
  text += std::string("inline constexpr bool kTraceable = ") + (target.traceable ? "true" : "false") + ";\n";
  text += std::string("inline constexpr unsigned kArch = ") + arch + ";\n\n";
  const struct {
    const char* name;
    Sockets sockets;
  } kinds[] = {{"kNoSockets", Sockets::none}, {"kLocalSockets", Sockets::local}, {"kTcpSockets", Sockets::tcp}};
  for (const auto& kind : kinds) writeProgram(text, kind.name, build(target, kind.sockets));
  writeProgram(text, "kNoNewChannel", buildNoNewChannel(target));
  text += "}  // namespace " + space + "\n";
  const std::string out = argv[1];
  const std::string temp = out + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) return 1;
  }
  return std::rename(temp.c_str(), out.c_str()) == 0 ? 0 : 1;
}
