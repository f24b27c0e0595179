#include "sandbox_root.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "seccomp_filters.h"

namespace qseal {
namespace {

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

}  // namespace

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

}  // namespace qseal
