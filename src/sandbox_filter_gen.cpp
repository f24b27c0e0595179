// Build-time tool: writes the host's system-call filters as BPF programs in a
// C++ header, so that the host loads them with seccomp(2) and links no
// libseccomp (loading it alone costs more than the whole sandbox).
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

// The first argument compared, every field given (clang warns of the
// macro's missing one).
scmp_arg_cmp arg0(scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) { return scmp_arg_cmp{0, op, a, b}; }

void require(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "sandbox_filter_gen: %s: %s\n", what, std::strerror(-rc));
    std::exit(1);
  }
}

void refuse(scmp_filter_ctx ctx, const char* name) {
  const int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) {
    std::fprintf(stderr, "sandbox_filter_gen: unknown call %s\n", name);
    std::exit(1);
  }
  require(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0), name);
}

std::vector<unsigned char> build(Sockets sockets, bool traceable) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) std::exit(1);
  // Another architecture's numbering (i386, x32) would slip past every rule.
  require(seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS), "badarch");
  // A binary tree of call numbers rather than a list: at load the kernel
  // runs the filter once per call number to find those it always allows,
  // and a list of eighty tests made that most of the sandbox's set-up.
  require(seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2), "optimize");
  // No new programs: whatever a bug gets to run stays inside this process.
  for (const char* name : {"execve", "execveat"}) refuse(ctx, name);
  // No reading or writing another process's memory.
  if (!traceable) refuse(ctx, "ptrace");
  for (const char* name : {"process_vm_readv", "process_vm_writev", "pidfd_getfd"}) refuse(ctx, name);
  // No new views of the file system, of namespaces or of the kernel.
  for (const char* name :
       {"mount", "umount2", "fsopen", "fsconfig", "fsmount", "fspick", "move_mount", "open_tree", "mount_setattr",
        "pivot_root", "chroot", "unshare", "setns", "bpf", "perf_event_open", "kexec_load", "kexec_file_load",
        "init_module", "finit_module", "delete_module", "userfaultfd", "personality", "add_key", "request_key",
        "keyctl"})
    refuse(ctx, name);
  // io_uring opens sockets and files past every other rule here.
  for (const char* name : {"io_uring_setup", "io_uring_enter", "io_uring_register"}) refuse(ctx, name);
  // Threads and forks, but no new namespaces: one rule per flag, as a
  // filter compares an argument against one mask at a time.
  for (scmp_datum_t flag : std::initializer_list<scmp_datum_t>{CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID,
                            CLONE_NEWNET, kCloneNewTime})
    require(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, arg0(SCMP_CMP_MASKED_EQ, flag, flag)),
            "clone");
  require(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0), "clone3");
  // What Landlock cannot stop at its second version: truncation, and changes
  // of a file's owner, mode, attributes or times by path.
  for (const char* name : {"truncate", "chmod", "fchmodat", "chown", "lchown", "fchownat", "setxattr", "lsetxattr",
                           "fsetxattr", "removexattr", "lremovexattr", "fremovexattr", "utimensat", "utimes", "utime",
                           "futimesat"})
    refuse(ctx, name);
  for (int nr : {kFchmodat2, kSetxattrat, kRemovexattrat})
    require(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0), "new calls");
  // Sockets: none on the device route; on socket routes local ones, and the
  // internet families only when the TCTI speaks TCP. The filter sees all 64
  // bits of the family and the kernel only the low 32, so a value that
  // passes here is the family the kernel uses.
  switch (sockets) {
    case Sockets::none:
      refuse(ctx, "socket");
      break;
    case Sockets::local:
      require(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 1, arg0(SCMP_CMP_NE, AF_UNIX)),
              "socket");
      break;
    case Sockets::localAndTcp:
      require(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 1, arg0(SCMP_CMP_GT, AF_INET6)),
              "socket");
      for (scmp_datum_t family = 0; family < AF_INET6; ++family)
        if (family != AF_UNIX && family != AF_INET)
          require(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 1, arg0(SCMP_CMP_EQ, family)),
                  "socket");
      break;
  }
  char path[] = "/tmp/sandbox-filter-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::exit(1);
  unlink(path);
  require(seccomp_export_bpf(ctx, fd), "export");
  seccomp_release(ctx);
  std::vector<unsigned char> out;
  lseek(fd, 0, SEEK_SET);
  unsigned char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  close(fd);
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
