// The route real machines use, for tests: /dev/tpm0 and /dev/tpmrm0 as a host
// with no QUORVEL_SEAL_TCTI finds them, served by a FUSE file system (the
// tpm-device-fs program) in a private mount namespace, in front of a private
// swtpm. Nothing outside the namespace sees the nodes: the machine's real
// /dev is never touched. Programs reach them through enter(), a command
// prefix (nsenter into the namespace).
//
// What the files copy of the kernel's TPM character devices
// (drivers/char/tpm/tpm-dev-common.c, Linux 5.1 and later):
// - tpm0: one open at a time, a second open gets EBUSY; a bare TPM whose
//   objects stay loaded across opens (every tpm0 session, and tpm2-abrmd,
//   share one swtpm through a TpmMux).
// - tpmrm0: any number of opens, each its own tpm2-abrmd connection with its
//   own handles; what a connection loaded is flushed when its file closes.
// - A write takes one whole command: E2BIG above 4096 bytes, EINVAL below 6
//   bytes or below the size in its header, EBUSY while an answer waits
//   unread. The answer comes with the next read; a shorter read gets what
//   fits and the rest stays for the next (dropPartialReads: the rest is lost,
//   as before Linux 4.20, and tpm2-tss probes for a second per start).
// - A write on a descriptor with O_NONBLOCK is answered at once and the
//   command runs behind it; poll says readable once an answer waits, else
//   writable; read, write and poll wait while a command is in flight, as the
//   driver's buffer mutex makes them; so does close, as the driver's release
//   waits for the command it queued.
// - lseek gives ESPIPE, and so do pread and pwrite.
// - Owner, group and mode as Debian's udev rules set them (tpm0 tss:root
//   0660, tpmrm0 tss:tss 0660), numeric and enforced by the kernel
//   (default_permissions); the tss gid is this machine's, or a fixed one
//   where it has no tss group.
//
// tests/tpm_device_fs_test.cpp pins each of these.
//
// What they cannot copy, which no test may count on:
// - They are regular files: S_ISCHR is false, st_rdev 0, and no sysfs entry
//   names them; FIONREAD answers 0 where the driver gives ENOTTY; Landlock's
//   device-ioctl right does not apply to them.
// - Close is asynchronous in FUSE: the tpm0 slot is let go of at close (its
//   flush), but a tpmrm0 connection's objects are flushed a little after
//   close() returns. A dup'd or inherited descriptor's close lets tpm0 go
//   while another descriptor still has it.
// - tpm2-abrmd is not the kernel's resource manager: contexts, limits and
//   error codes differ; it wedges for good after the TPM itself stalls, so
//   stall() holds commands in this file system instead, before they reach
//   the manager or the TPM.
// - Signals: a wait in these files is a FUSE request that the server has
//   taken, which the kernel waits out uninterruptibly; the file system
//   ignores FUSE interrupts. A handled signal does not end it (its handler
//   runs once the file answers), nor does SIGKILL, as on hardware; a test
//   never passes through EINTR where hardware would not. stop() (and the
//   destructor) ends every stall, so that no process is left waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/endorsed_swtpm.h"
#include "support/resource_manager.h"
#include "support/swtpm.h"
#include "support/temp_dir.h"
#include "support/tpm_mux.h"

namespace qseal::testing {

// Empty when the fixture can run here, else why not: built without libfuse3,
// no /dev/fuse, not root (a mount namespace and its /dev need it), or no
// swtpm, tpm2-abrmd, dbus or nsenter.
std::string deviceFixtureMissing();

#define QSEAL_REQUIRE_DEVICE_FIXTURE()                                                        \
  do {                                                                                        \
    const std::string missing = ::qseal::testing::deviceFixtureMissing();                     \
    if (!missing.empty()) GTEST_SKIP() << "no TPM device fixture here: " << missing;          \
  } while (0)

// The tss group's gid on this machine, else 59999 (numeric throughout: a
// CI image may have no tss group).
gid_t tssGid();
// The tss user's uid on this machine, else 59999.
uid_t tssUid();

struct DeviceTpmOptions {
  bool tpm0 = true;    // false: no /dev/tpm0 in the namespace
  bool tpmrm0 = true;  // false: no /dev/tpmrm0, a kernel without its resource manager
  bool dropPartialReads = false;
  // An swtpm provisioned with endorsement keys and certificates (for
  // "enroll"), instead of a bare one.
  bool endorsed = false;
};

enum class DeviceNode { tpm0, tpmrm0 };

class DeviceTpm {
 public:
  // Starts the swtpm, its mux, tpm2-abrmd and the file system, and waits
  // until the nodes are bound; throws, leaving nothing running, when any of
  // them does not come up. Start it from the thread that outlives it.
  explicit DeviceTpm(const DeviceTpmOptions& options = {});
  // stop(), then the manager and the TPM.
  ~DeviceTpm();
  DeviceTpm(const DeviceTpm&) = delete;
  DeviceTpm& operator=(const DeviceTpm&) = delete;

  // The command prefix that runs a program in the namespace, e.g.
  // {"/usr/bin/nsenter", "--mount=/proc/P/ns/mnt", "--"}; a program started
  // so sees /dev/tpm0 and /dev/tpmrm0 where the kernel puts them.
  std::vector<std::string> enter() const;
  // The node as this process reaches it from outside the namespace,
  // /proc/P/root/dev/tpm0 (or tpmrm0): the same file, for tests of the
  // files themselves.
  std::string path(DeviceNode node) const;
  // A host's environment: QUORVEL_SEAL_TCTI removed, so that it takes its
  // default route.
  static EnvChanges hostEnv();
  // "device:/dev/tpmrm0" and "device:/dev/tpm0", as seen inside.
  static std::string tcti(DeviceNode node);

  // The bare TPM's TCTI for programs beside the fixture (tpm2-tools), and
  // the manager the tpmrm0 files open connections to.
  const std::string& bareTcti() const { return mux_->tcti(); }
  ResourceManager& manager() { return *manager_; }
  TestTpm& tpm() { return *tpm_; }

  // Fault hooks. stall(): every command from then on is held before it
  // reaches the TPM, until resume(); its write (or, with O_NONBLOCK, its
  // poll or read) waits meanwhile, as with a TPM that does not answer.
  void stall();
  void resume();
  // The next `count` reads of either file fail with `error` (EIO, or ETIME
  // as the driver gives after its timeout); their answers are lost.
  void failReads(int error, int count = 1);
  // The next `count` opens of `node` fail with EBUSY.
  void refuseOpens(DeviceNode node, int count = 1);

  struct Stats {
    unsigned opensTpm0 = 0;    // opens that succeeded: one a device TCTI start
    unsigned opensTpmrm0 = 0;  // (two with dropPartialReads, after its probe)
    bool tpm0Held = false;
    unsigned sessions = 0;  // files open now
    unsigned commands = 0;  // commands written
  };
  Stats stats();
  // Waits until no file is open (FUSE's release comes after close); false
  // after `limit`.
  bool waitIdle(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Ends every stall and the file system: open files fail from then on. Safe
  // to call twice.
  void stop();
  pid_t pid() const { return pid_; }

 private:
  std::string call(const std::string& command);

  std::unique_ptr<TestTpm> tpm_;
  std::unique_ptr<TpmMux> mux_;
  std::unique_ptr<ResourceManager> manager_;
  TempDir dir_;
  pid_t pid_ = -1;
  int control_ = -1;
};

}  // namespace qseal::testing
