// Build-time tool: writes the host's system-call filters as BPF programs in a
// C++ header, so that the host loads them with seccomp(2) and links no
// libseccomp (loading it alone costs more than the whole sandbox). The
// programs are laid out here, not by seccomp_export_bpf: its tree walks
// twice as many tests per call number as a tree weighed by how many numbers
// each branch holds, and one mask per clone flag costs a test each; that
// walk is most of what loading a filter costs. libseccomp names the calls.
//
// Usage: sandbox_filter_gen OUT.h [--traceable]
//   --traceable  lets ptrace through (sanitizer builds: LeakSanitizer
//                suspends the threads with it at exit).
//
// Every refusal answers EPERM rather than killing: each refused call is one
// the host itself never makes, so a kill would only turn a library's odd
// path into a lost port, while EPERM leaves nothing gained to whoever made
// the call. clone3 answers ENOSYS, which makes glibc fall back to clone,
// whose flags a filter can see.
#include <sched.h>
#include <seccomp.h>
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

// Calls added after the kernel headers and libseccomp of Debian 12, by number
// (x86-64): fchmodat2, setxattrat, removexattrat.
constexpr int kFchmodat2 = 452;
constexpr int kSetxattrat = 463;
constexpr int kRemovexattrat = 466;
constexpr scmp_datum_t kCloneNewTime = 0x00000080;

enum class Sockets { none, local, localAndTcp };

// One BPF instruction as the kernel reads it (struct sock_filter).
struct sock_filter_bytes {
  std::uint16_t code;
  std::uint8_t jt;
  std::uint8_t jf;
  std::uint32_t k;
};

// BPF opcodes and return values as the kernel reads them.
constexpr std::uint16_t kLdAbs = 0x20, kJeq = 0x15, kJge = 0x35, kJset = 0x45, kRet = 0x06;
constexpr std::uint32_t kArchX8664 = 0xc000003e, kX32Bit = 0x40000000;
constexpr std::uint32_t kOffNr = 0, kOffArch = 4, kOffArg0Lo = 16, kOffArg0Hi = 20;
constexpr std::uint32_t kRetAllow = 0x7fff0000, kRetEperm = 0x00050000 | EPERM, kRetEnosys = 0x00050000 | ENOSYS,
                        kRetKill = 0x80000000;

// What a call number leads to: a plain answer, or a look at its first argument.
enum Leaf : int { allow, eperm, enosys, cloneFlags, socketFamily, kill, leafCount };

// An instruction whose jumps name a leaf (negative: -1 - leaf) or an
// instruction index, resolved to offsets once the program is laid out.
struct Insn {
  std::uint16_t code;
  int jt, jf;
  std::uint32_t k;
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

std::vector<unsigned char> build(Sockets sockets, bool traceable) {
  std::map<std::uint32_t, Leaf> calls;
  auto refuse = [&](const char* name) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR || nr < 0) {
      std::fprintf(stderr, "sandbox_filter_gen: unknown call %s\n", name);
      std::exit(1);
    }
    calls[static_cast<std::uint32_t>(nr)] = eperm;
  };
  // No new programs: whatever a bug gets to run stays inside this process.
  for (const char* name : {"execve", "execveat"}) refuse(name);
  // No reading or writing another process's memory.
  if (!traceable) refuse("ptrace");
  for (const char* name : {"process_vm_readv", "process_vm_writev", "pidfd_getfd"}) refuse(name);
  // No new views of the file system, of namespaces or of the kernel.
  for (const char* name :
       {"mount", "umount2", "fsopen", "fsconfig", "fsmount", "fspick", "move_mount", "open_tree", "mount_setattr",
        "pivot_root", "chroot", "unshare", "setns", "bpf", "perf_event_open", "kexec_load", "kexec_file_load",
        "init_module", "finit_module", "delete_module", "userfaultfd", "personality", "add_key", "request_key",
        "keyctl"})
    refuse(name);
  // io_uring opens sockets and files past every other rule here.
  for (const char* name : {"io_uring_setup", "io_uring_enter", "io_uring_register"}) refuse(name);
  // What Landlock cannot stop at its second version: truncation, and changes
  // of a file's owner, mode, attributes or times by path.
  for (const char* name : {"truncate", "chmod", "fchmodat", "chown", "lchown", "fchownat", "setxattr", "lsetxattr",
                           "fsetxattr", "removexattr", "lremovexattr", "fremovexattr", "utimensat", "utimes", "utime",
                           "futimesat"})
    refuse(name);
  for (int nr : {kFchmodat2, kSetxattrat, kRemovexattrat}) calls[static_cast<std::uint32_t>(nr)] = eperm;
  // Threads and forks, but no new namespaces.
  calls[SCMP_SYS(clone)] = cloneFlags;
  calls[SCMP_SYS(clone3)] = enosys;
  calls[SCMP_SYS(socket)] = sockets == Sockets::none ? eperm : socketFamily;

  // Runs of call numbers with one leaf, each weighed by how many numbers of
  // the kernel's table it holds (numbers past the last call weigh one).
  constexpr std::uint32_t kTableEnd = 512;
  std::vector<Segment> segs;
  std::uint32_t next = 0;
  for (const auto& [nr, leaf] : calls) {
    if (nr > next) segs.push_back({next, allow, 0});
    segs.push_back({nr, leaf, 0});
    next = nr + 1;
  }
  segs.push_back({next, allow, 0});
  std::vector<Segment> merged;
  for (const Segment& seg : segs)
    if (merged.empty() || merged.back().leaf != seg.leaf) merged.push_back(seg);
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const std::uint32_t end = i + 1 < merged.size() ? merged[i + 1].low : kTableEnd;
    merged[i].weight = end > merged[i].low ? end - merged[i].low : 1;
  }

  std::vector<Insn> prog;
  // Another architecture's numbering (i386, x32) would slip past every rule;
  // -1, a call a tracer skipped, is let through as libseccomp lets it.
  prog.push_back({kLdAbs, 0, 0, kOffArch});
  prog.push_back({kJeq, 2, toLeaf(kill), kArchX8664});
  prog.push_back({kLdAbs, 0, 0, kOffNr});
  const std::size_t x32 = prog.size();
  prog.push_back({kJge, 0, 4, kX32Bit});  // its jump to the -1 test is set below
  if (emitTree(prog, merged, 0, merged.size()) < 0) std::exit(1);  // a policy refuses something
  prog[x32].jt = static_cast<int>(prog.size());
  prog.push_back({kJeq, toLeaf(allow), toLeaf(kill), 0xffffffff});
  // clone: a filter compares a word against a mask, so every namespace flag
  // in one mask; they all lie in the low word the kernel reads.
  const int cloneAt = static_cast<int>(prog.size());
  const std::uint32_t newFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                 CLONE_NEWPID | CLONE_NEWNET | static_cast<std::uint32_t>(kCloneNewTime);
  prog.push_back({kLdAbs, 0, 0, kOffArg0Lo});
  prog.push_back({kJset, toLeaf(eperm), toLeaf(allow), newFlags});
  // Sockets: on socket routes local ones, and the internet families only
  // when the TCTI speaks TCP. All 64 bits of the family are compared (the
  // high word must be zero) although the kernel reads only the low 32, so a
  // value that passes here is the family the kernel uses.
  const int socketAt = static_cast<int>(prog.size());
  if (sockets != Sockets::none) {
    prog.push_back({kLdAbs, 0, 0, kOffArg0Hi});
    prog.push_back({kJeq, static_cast<int>(prog.size()) + 1, toLeaf(eperm), 0});
    prog.push_back({kLdAbs, 0, 0, kOffArg0Lo});
    if (sockets == Sockets::local) {
      prog.push_back({kJeq, toLeaf(allow), toLeaf(eperm), AF_UNIX});
    } else {
      prog.push_back({kJeq, toLeaf(allow), static_cast<int>(prog.size()) + 1, AF_UNIX});
      prog.push_back({kJeq, toLeaf(allow), static_cast<int>(prog.size()) + 1, AF_INET});
      prog.push_back({kJeq, toLeaf(allow), toLeaf(eperm), AF_INET6});
    }
  }
  int leafAt[leafCount];
  const std::pair<Leaf, std::uint32_t> rets[] = {
      {allow, kRetAllow}, {eperm, kRetEperm}, {enosys, kRetEnosys}, {kill, kRetKill}};
  for (const auto& [leaf, value] : rets) {
    leafAt[leaf] = static_cast<int>(prog.size());
    prog.push_back({kRet, 0, 0, value});
  }
  leafAt[cloneFlags] = cloneAt;
  leafAt[socketFamily] = socketAt;
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < prog.size(); ++i) {
    sock_filter_bytes f{prog[i].code, 0, 0, prog[i].k};
    if (prog[i].code != kRet && prog[i].code != kLdAbs) {
      const int targets[] = {prog[i].jt, prog[i].jf};
      std::uint8_t offsets[2];
      for (int j = 0; j < 2; ++j) {
        const int target = targets[j] < 0 ? leafAt[-1 - targets[j]] : targets[j];
        const int offset = target - static_cast<int>(i) - 1;
        // Classic BPF jumps only forward, by at most 255.
        if (offset < 0 || offset > 255) {
          std::fprintf(stderr, "sandbox_filter_gen: jump out of range at %zu\n", i);
          std::exit(1);
        }
        offsets[j] = static_cast<std::uint8_t>(offset);
      }
      f.jt = offsets[0];
      f.jf = offsets[1];
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&f);
    out.insert(out.end(), bytes, bytes + sizeof f);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sandbox_filter_gen OUT.h [--traceable]\n");
    return 2;
  }
  const bool traceable = argc > 2 && std::strcmp(argv[2], "--traceable") == 0;
  std::string text =
      "// Written by sandbox_filter_gen at build time; do not edit.\n"
      "#pragma once\n#include <linux/filter.h>\n\nnamespace qseal::filters {\n\n";
  text += std::string("inline constexpr bool kTraceable = ") + (traceable ? "true" : "false") + ";\n\n";
  const struct {
    const char* name;
    Sockets sockets;
  } kinds[] = {{"kNoSockets", Sockets::none}, {"kLocalSockets", Sockets::local}, {"kLocalAndTcp", Sockets::localAndTcp}};
  for (const auto& kind : kinds) {
    const std::vector<unsigned char> bpf = build(kind.sockets, traceable);
    if (bpf.empty() || bpf.size() % sizeof(sock_filter_bytes) != 0) return 1;
    text += std::string("inline constexpr sock_filter ") + kind.name + "[] = {\n";
    for (std::size_t at = 0; at < bpf.size(); at += sizeof(sock_filter_bytes)) {
      sock_filter_bytes f;
      std::memcpy(&f, bpf.data() + at, sizeof f);
      char line[96];
      std::snprintf(line, sizeof line, "    {0x%04x, %u, %u, 0x%08x},\n", f.code, f.jt, f.jf, f.k);
      text += line;
    }
    text += "};\n\n";
  }
  text += "}  // namespace qseal::filters\n";
  const std::string out = argv[1];
  const std::string temp = out + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) return 1;
  }
  return std::rename(temp.c_str(), out.c_str()) == 0 ? 0 : 1;
}
