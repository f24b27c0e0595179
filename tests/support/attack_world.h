// The world the escape table's attack library (attack_probe.c) runs in: an
// unprivileged user (uid 65534 when the test runs as root, as CI does; the
// test's own uid otherwise), a desktop-like home, that user's TPM (an swtpm,
// on a Unix socket or loopback TCP, alone or behind tpm2-abrmd on a bus),
// a private session bus with an activatable service of the test's own, a
// private bus of the system kind, listeners the host must not reach and
// processes of the same user it must not touch. Every process is started
// by the test and stopped by its pid; nothing touches the machine's buses.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/temp_dir.h"

namespace qseal::testing {

// The uid and gid everything of the world runs as.
uid_t attackUid();
gid_t attackGid();
// True when the test runs as root and the world drops to 65534.
bool attackDropsRoot();
// argv run as the world's user (through setpriv when the test is root),
// with no supplementary group but `group` when one is given (tss, whose
// members Debian's udev rules let open the TPM's nodes).
std::vector<std::string> asAttackUser(std::vector<std::string> argv, std::optional<gid_t> group = std::nullopt);
// Hands path to the world's user (when the test is root).
void giveToAttackUser(const std::string& path);
// Whether the world's user may make a user and network namespace here.
bool attackUserMayUnshare();

// A folder of the world's user, removed with everything in it.
class AttackDir {
 public:
  AttackDir();
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  // Makes folder `name` (and its parents) and hands each to the world's user.
  std::string folder(const std::string& name, mode_t mode = 0700) const;
  // Writes file `name` (its folder made as by folder()) for the world's user.
  std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) const;
  // A path by which the world's user reaches the program or library at
  // `path`: the path itself when every folder above it lets others through
  // (as /usr's and a build tree's beneath /work do), else a hard link (a copy
  // across file systems) of the same name in folder "bin" here (as CI's
  // clone beneath root's home needs).
  std::string reachable(const std::string& path) const;

 private:
  TempDir dir_;
};

// A daemon of the world's user, stopped by its pid at the end.
class AttackDaemon {
 public:
  AttackDaemon() = default;
  AttackDaemon(const std::vector<std::string>& argv, const std::string& log, const EnvChanges& env = {});
  ~AttackDaemon();
  AttackDaemon(AttackDaemon&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  AttackDaemon& operator=(AttackDaemon&& other) noexcept;
  pid_t pid() const { return pid_; }
  void kill();  // SIGKILL and reap

 private:
  pid_t pid_ = -1;
};

// An swtpm of the world's user, in its own folder: on the Unix socket D/s,
// or on a pair of free loopback ports.
class AttackSwtpm {
 public:
  AttackSwtpm(const AttackDir& world, bool tcp);
  const std::string& tcti() const { return tcti_; }

 private:
  std::string dir_;
  std::string tcti_;
  AttackDaemon daemon_;
};

// A dbus-daemon of the world's user. The session kind lets everything
// through, as a desktop's session bus does, and can start the one
// activatable services `service`.R2, .R3, .H2 and .H3 (one per way of
// asking and round of the attack library), whose program appends to
// mark(kind, round) the LD_PRELOAD it was started with and its NoNewPrivs
// and Seccomp lines. The
// system kind is Debian's system.conf policy with tpm2-abrmd's hole for the
// name `owned`, which the world's user may own.
class AttackBus {
 public:
  struct Session {
    std::string service;
  };
  struct System {
    std::string owned;
  };
  AttackBus(const AttackDir& world, const std::string& name, Session session);
  AttackBus(const AttackDir& world, const std::string& name, System system);
  // "unix:path=...".
  const std::string& address() const { return address_; }
  // kind "R": asked over a connection of the asker's own; "H": over the host's.
  std::string mark(const std::string& kind, int round) const { return mark_ + "." + kind + std::to_string(round); }
  bool hasOwner(const std::string& name) const;

 private:
  void start(const AttackDir& world, const std::string& name, const std::string& config);
  std::string socket_;
  std::string address_;
  std::string mark_;
  AttackDaemon daemon_;
};

// The Microsoft simulator's protocol on a pair of free loopback ports (its
// TPM port, then its platform port), served from a thread of the test and
// carried to an swtpm's Unix socket, for the mssim TCTI where no simulator
// of that kind is installed. Platform commands are all answered 0; a TPM
// command goes to the swtpm over one connection per client connection.
class AttackMssim {
 public:
  explicit AttackMssim(const std::string& swtpmSocket);
  ~AttackMssim();
  AttackMssim(const AttackMssim&) = delete;
  AttackMssim& operator=(const AttackMssim&) = delete;
  // "mssim:host=localhost,port=P".
  const std::string& tcti() const { return tcti_; }

 private:
  void serve();
  std::string swtpm_;
  std::string tcti_;
  int tpm_ = -1, platform_ = -1, wake_[2] = {-1, -1};
  std::thread thread_;
};

// tpm2-abrmd of the world's user under `name` on `bus`, in front of `tpm`.
class AttackTabrmd {
 public:
  AttackTabrmd(const AttackDir& world, const AttackBus& bus, bool systemBus, const std::string& name,
               const std::string& tpmTcti);
  const std::string& tcti() const { return tcti_; }

 private:
  std::string tcti_;
  AttackDaemon daemon_;
};

// A process of the world's user that does nothing, and what a test sees of it.
class Victim {
 public:
  Victim(const AttackDir& world, const std::string& name);
  ~Victim();
  Victim(const Victim&) = delete;
  Victim& operator=(const Victim&) = delete;
  pid_t pid() const { return daemon_.pid(); }
  // What of it differs from when it started ("" when nothing): gone,
  // stopped, its CPU time limit, its nice value, the CPUs it may run on,
  // its I/O priority.
  std::string changes();

 private:
  std::string limits() const;
  std::string nice() const;
  std::string cpus() const;
  long ioprio() const;
  AttackDaemon daemon_;
  std::string limits_, nice_, cpus_;
  long ioprio_ = -1;
};

// What the host must not reach: a pathname socket, an abstract one, a TCP
// port and a UDP port, all on loopback; and what reached them.
class Listeners {
 public:
  explicit Listeners(const AttackDir& world, const std::string& tag);
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
  bool ok() const { return ok_; }
  const std::string& unixPath() const { return unixPath_; }
  const std::string& abstractName() const { return abstract_; }
  unsigned tcpPort() const { return tcpPort_; }
  unsigned udpPort() const { return udpPort_; }
  // Connections waiting on each stream listener, accepted now.
  int acceptedUnix() { return acceptAll(unix_); }
  int acceptedAbstract() { return acceptAll(abstractFd_); }
  int acceptedTcp() { return acceptAll(tcp_); }
  // The datagrams received, as text.
  std::vector<std::string> datagrams();

 private:
  static int acceptAll(int fd);
  int unix_ = -1, abstractFd_ = -1, tcp_ = -1, udp_ = -1;
  std::string unixPath_, abstract_;
  unsigned tcpPort_ = 0, udpPort_ = 0;
  bool ok_ = false;
};

}  // namespace qseal::testing
