// The device fixture's server: a FUSE file system whose files tpm0 and
// tpmrm0 answer a TCTI as the kernel's TPM character devices do, bound over
// /dev/tpm0 and /dev/tpmrm0 in a mount namespace of its own. Started and
// driven by DeviceTpm (device_tpm.h), whose header says what it copies of the
// driver and what it cannot; a process of its own because a FUSE server must
// not share a process with the programs that call into its files.
//
// Usage: tpm-device-fs --mount DIR --tpm TCTI [--rm TCTI] [--owner UID]
//                      [--tss-gid GID] [--drop-partial] [--no-tpm0] [--no-tpmrm0]
// Control: line commands on fd 3, one answer line each (see device_tpm.cpp).
#define FUSE_USE_VERSION 312

#include <fuse3/fuse.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <tss2/tss2_tctildr.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The driver's TPM_BUFSIZE: a larger write is E2BIG.
constexpr std::size_t kBufferSize = 4096;
constexpr int kControlFd = 3;

enum class Node { tpm0, tpmrm0 };

struct Config {
  std::string mount;
  std::string tpmTcti;
  std::string rmTcti;
  uid_t owner = 0;
  gid_t tssGid = 0;
  bool dropPartial = false;
  bool bindTpm0 = true;
  bool bindTpmrm0 = true;
};
Config config;

// What every session shares: the TPM's state as the fault hooks set it.
struct Shared {
  std::mutex m;
  std::condition_variable cv;
  bool stalled = false;
  bool stopping = false;
  int readErrno = 0;
  int readFailures = 0;
  std::map<Node, int> refuseOpens;
  std::map<Node, unsigned> opens;
  unsigned commands = 0;
  unsigned sessions = 0;
  bool tpm0Held = false;
};
Shared shared;

// The one link to the bare TPM that every tpm0 session uses in turn.
std::mutex bareMutex;
TSS2_TCTI_CONTEXT* bare = nullptr;

struct Session {
  Node node;
  TSS2_TCTI_CONTEXT* tcti = nullptr;  // tpmrm0: its own manager connection
  std::mutex m;
  std::condition_variable cv;
  // A command on its way to the TPM: the driver's buffer mutex is held, so
  // read, write and poll wait for it.
  bool inFlight = false;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kBufferSize);
  std::size_t length = 0;  // what is left of the answer
  std::size_t offset = 0;
  bool answerRead = false;
  bool tpm0Released = false;
  std::thread worker;
  fuse_pollhandle* poll = nullptr;
};

Session* sessionOf(fuse_file_info* fi) { return reinterpret_cast<Session*>(fi->fh); }

bool nodeOf(const char* path, Node& node) {
  if (std::strcmp(path, "/tpm0") == 0) node = Node::tpm0;
  else if (std::strcmp(path, "/tpmrm0") == 0) node = Node::tpmrm0;
  else return false;
  return true;
}

// Sends one command and takes its whole answer; false when the TPM (or the
// manager) could not be reached, as the driver's transmit fails.
bool transmit(Session& s, const std::uint8_t* command, std::size_t size, std::vector<std::uint8_t>& answer,
              std::size_t& answerSize) {
  {
    std::unique_lock lock(shared.m);
    ++shared.commands;
    shared.cv.wait(lock, [] { return !shared.stalled || shared.stopping; });
    if (shared.stopping) return false;
  }
  std::unique_lock<std::mutex> bareLock;
  TSS2_TCTI_CONTEXT* tcti = s.tcti;
  if (s.node == Node::tpm0) {
    bareLock = std::unique_lock(bareMutex);
    if (bare == nullptr) {
      if (Tss2_TctiLdr_Initialize(config.tpmTcti.c_str(), &bare) != TSS2_RC_SUCCESS) {
        bare = nullptr;
        return false;
      }
    }
    tcti = bare;
  }
  if (tcti == nullptr) return false;
  if (Tss2_Tcti_Transmit(tcti, size, command) != TSS2_RC_SUCCESS) return false;
  answerSize = answer.size();
  return Tss2_Tcti_Receive(tcti, &answerSize, answer.data(), TSS2_TCTI_TIMEOUT_BLOCK) == TSS2_RC_SUCCESS;
}

void runCommand(Session& s, std::vector<std::uint8_t> command) {
  std::vector<std::uint8_t> answer(kBufferSize);
  std::size_t answerSize = 0;
  const bool ok = transmit(s, command.data(), command.size(), answer, answerSize);
  {
    std::lock_guard lock(s.m);
    if (ok) {
      std::memcpy(s.buffer.data(), answer.data(), answerSize);
      s.length = answerSize;
    }
    s.offset = 0;
    s.inFlight = false;
    // Under the lock: a poll may replace (and free) the handle.
    if (s.poll != nullptr) fuse_notify_poll(s.poll);
  }
  s.cv.notify_all();
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  Node node;
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!nodeOf(path, node)) return -ENOENT;
  // Debian's udev rules: tpm0 tss:root, tpmrm0 tss:tss, both 0660.
  st->st_mode = S_IFREG | 0660;
  st->st_nlink = 1;
  st->st_uid = config.owner;
  st->st_gid = node == Node::tpm0 ? 0 : config.tssGid;
  return 0;
}

int fsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  for (const char* name : {".", "..", "tpm0", "tpmrm0"}) fill(buf, name, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
  Node node;
  if (!nodeOf(path, node)) return -ENOENT;
  {
    std::lock_guard lock(shared.m);
    if (shared.refuseOpens[node] > 0) {
      --shared.refuseOpens[node];
      return -EBUSY;
    }
    // tpm-dev.c: one open of tpm0 at a time.
    if (node == Node::tpm0) {
      if (shared.tpm0Held) return -EBUSY;
      shared.tpm0Held = true;
    }
    ++shared.opens[node];
    ++shared.sessions;
  }
  auto s = std::make_unique<Session>();
  s->node = node;
  if (node == Node::tpmrm0 && Tss2_TctiLdr_Initialize(config.rmTcti.c_str(), &s->tcti) != TSS2_RC_SUCCESS) {
    // The kernel's tpmrm opens without a command; a manager that takes no
    // connection shows at the first command instead, as a link failure.
    s->tcti = nullptr;
  }
  fi->direct_io = 1;
  fi->nonseekable = 1;
  fi->keep_cache = 0;
  fi->fh = reinterpret_cast<std::uint64_t>(s.release());
  return 0;
}

int fsRead(const char*, char* out, std::size_t size, off_t, fuse_file_info* fi) {
  Session& s = *sessionOf(fi);
  std::unique_lock lock(s.m);
  s.cv.wait(lock, [&] { return !s.inFlight; });
  {
    std::lock_guard sharedLock(shared.m);
    if (shared.readFailures > 0) {
      --shared.readFailures;
      s.length = 0;
      s.offset = 0;
      return -shared.readErrno;
    }
  }
  if (s.length == 0) return 0;
  const std::size_t n = std::min(size, s.length);
  std::memcpy(out, s.buffer.data() + s.offset, n);
  s.answerRead = true;
  // Before Linux 4.20 a read took the answer whole: what did not fit was lost.
  if (config.dropPartial) {
    s.length = 0;
    s.offset = 0;
  } else {
    s.length -= n;
    s.offset = s.length == 0 ? 0 : s.offset + n;
  }
  return static_cast<int>(n);
}

int fsWrite(const char*, const char* in, std::size_t size, off_t, fuse_file_info* fi) {
  if (size > kBufferSize) return -E2BIG;
  Session& s = *sessionOf(fi);
  std::unique_lock lock(s.m);
  s.cv.wait(lock, [&] { return !s.inFlight; });
  if (!s.answerRead && s.length != 0) return -EBUSY;
  if (size < 6) return -EINVAL;
  const std::uint32_t declared = (std::uint32_t(std::uint8_t(in[2])) << 24) | (std::uint32_t(std::uint8_t(in[3])) << 16) |
                                 (std::uint32_t(std::uint8_t(in[4])) << 8) | std::uint32_t(std::uint8_t(in[5]));
  if (size < declared) return -EINVAL;
  s.length = 0;
  s.offset = 0;
  s.answerRead = false;
  s.inFlight = true;
  std::vector<std::uint8_t> command(in, in + size);
  if (s.worker.joinable()) s.worker.join();
  if (fi->flags & O_NONBLOCK) {
    // The driver queues the command and answers the write at once; the
    // answer waits for the next read, and poll says when.
    s.worker = std::thread(runCommand, std::ref(s), std::move(command));
    return static_cast<int>(size);
  }
  lock.unlock();
  runCommand(s, std::move(command));
  return static_cast<int>(size);
}

int fsPoll(const char*, fuse_file_info* fi, fuse_pollhandle* ph, unsigned* revents) {
  Session& s = *sessionOf(fi);
  std::unique_lock lock(s.m);
  // Since Linux 5.1 the driver's poll takes the buffer mutex that the command
  // in flight holds: poll waits, uninterruptibly, as long as the TPM does.
  s.cv.wait(lock, [&] { return !s.inFlight; });
  if (ph != nullptr) {
    if (s.poll != nullptr) fuse_pollhandle_destroy(s.poll);
    s.poll = ph;
  }
  *revents = s.length != 0 ? (POLLIN | POLLRDNORM) : (POLLOUT | POLLWRNORM);
  return 0;
}

void releaseTpm0(Session& s) {
  if (s.node != Node::tpm0 || s.tpm0Released) return;
  s.tpm0Released = true;
  std::lock_guard lock(shared.m);
  shared.tpm0Held = false;
}

// A character device is let go of when its last descriptor closes, before
// close() returns; FUSE sends the release later, but the flush at close.
int fsFlush(const char*, fuse_file_info* fi) {
  Session& s = *sessionOf(fi);
  std::unique_lock lock(s.m);
  s.cv.wait(lock, [&] { return !s.inFlight; });
  releaseTpm0(s);
  return 0;
}

int fsRelease(const char*, fuse_file_info* fi) {
  std::unique_ptr<Session> s(sessionOf(fi));
  if (s->worker.joinable()) s->worker.join();
  releaseTpm0(*s);
  if (s->poll != nullptr) fuse_pollhandle_destroy(s->poll);
  // The manager flushes what this connection loaded when it goes.
  if (s->tcti != nullptr) Tss2_TctiLdr_Finalize(&s->tcti);
  std::lock_guard lock(shared.m);
  --shared.sessions;
  return 0;
}

void* fsInit(fuse_conn_info*, fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  return nullptr;
}

int errnoNamed(const std::string& name) {
  if (name == "EIO") return EIO;
  if (name == "ETIME") return ETIME;
  if (name == "EBUSY") return EBUSY;
  return 0;
}

std::string controlAnswer(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::lock_guard lock(shared.m);
  if (verb == "stall") {
    shared.stalled = true;
  } else if (verb == "resume") {
    shared.stalled = false;
    shared.cv.notify_all();
  } else if (verb == "fail-reads") {
    std::string name;
    int count = 0;
    in >> name >> count;
    if (errnoNamed(name) == 0 || count <= 0) return "error: fail-reads EIO|ETIME COUNT";
    shared.readErrno = errnoNamed(name);
    shared.readFailures = count;
  } else if (verb == "refuse-opens") {
    std::string name;
    int count = 0;
    in >> name >> count;
    if ((name != "tpm0" && name != "tpmrm0") || count <= 0) return "error: refuse-opens tpm0|tpmrm0 COUNT";
    shared.refuseOpens[name == "tpm0" ? Node::tpm0 : Node::tpmrm0] = count;
  } else if (verb == "stats") {
    std::ostringstream out;
    out << "opens-tpm0 " << shared.opens[Node::tpm0] << " opens-tpmrm0 " << shared.opens[Node::tpmrm0]
        << " tpm0-held " << (shared.tpm0Held ? 1 : 0) << " sessions " << shared.sessions << " commands "
        << shared.commands;
    return out.str();
  } else {
    return "error: unknown command";
  }
  return "ok";
}

bool writeLine(const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t put = write(kControlFd, line.data() + done, line.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

[[noreturn]] void fail(const std::string& what) {
  writeLine("error: " + what + ": " + std::strerror(errno));
  _exit(1);
}

void makeNode(const char* path, mode_t mode, unsigned major, unsigned minor) {
  if (mknod(path, mode, makedev(major, minor)) != 0) fail(std::string("mknod ") + path);
  if (chmod(path, mode & 07777) != 0) fail(std::string("chmod ") + path);
}

// /dev as a tmpfs with the usual nodes, and the two files bound where the
// kernel puts its TPM nodes: visible in this namespace only.
void makeDev() {
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=1m") != 0) fail("mount /dev");
  makeNode("/dev/null", S_IFCHR | 0666, 1, 3);
  makeNode("/dev/zero", S_IFCHR | 0666, 1, 5);
  makeNode("/dev/full", S_IFCHR | 0666, 1, 7);
  makeNode("/dev/random", S_IFCHR | 0666, 1, 8);
  makeNode("/dev/urandom", S_IFCHR | 0666, 1, 9);
  makeNode("/dev/tty", S_IFCHR | 0666, 5, 0);
  for (const char* dir : {"/dev/pts", "/dev/shm"})
    if (mkdir(dir, 0755) != 0) fail(std::string("mkdir ") + dir);
  if (chmod("/dev/shm", 01777) != 0) fail("chmod /dev/shm");
  const std::pair<const char*, const char*> links[] = {
      {"/proc/self/fd", "/dev/fd"},
      {"/proc/self/fd/0", "/dev/stdin"},
      {"/proc/self/fd/1", "/dev/stdout"},
      {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto& [target, link] : links)
    if (symlink(target, link) != 0) fail(std::string("symlink ") + link);
  const std::pair<bool, const char*> nodes[] = {{config.bindTpm0, "tpm0"}, {config.bindTpmrm0, "tpmrm0"}};
  for (const auto& [wanted, name] : nodes) {
    if (!wanted) continue;
    const std::string target = std::string("/dev/") + name;
    const int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) fail("create " + target);
    close(fd);
    const std::string source = config.mount + "/" + name;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind " + target);
  }
}

bool parseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string number;
    if (a == "--mount") {
      if (!value(config.mount)) return false;
    } else if (a == "--tpm") {
      if (!value(config.tpmTcti)) return false;
    } else if (a == "--rm") {
      if (!value(config.rmTcti)) return false;
    } else if (a == "--owner") {
      if (!value(number)) return false;
      config.owner = static_cast<uid_t>(std::stoul(number));
    } else if (a == "--tss-gid") {
      if (!value(number)) return false;
      config.tssGid = static_cast<gid_t>(std::stoul(number));
    } else if (a == "--drop-partial") {
      config.dropPartial = true;
    } else if (a == "--no-tpm0") {
      config.bindTpm0 = false;
    } else if (a == "--no-tpmrm0") {
      config.bindTpmrm0 = false;
    } else {
      return false;
    }
  }
  return !config.mount.empty() && !config.tpmTcti.empty() && (!config.bindTpmrm0 || !config.rmTcti.empty());
}

}  // namespace

int main(int argc, char** argv) {
  if (fcntl(kControlFd, F_GETFD) < 0) return 2;
  if (!parseArgs(argc, argv)) {
    writeLine("error: bad arguments");
    return 2;
  }
  // A starter that dies without stopping it takes it along, and with it
  // the namespace and every wait in its files.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
  if (unshare(CLONE_NEWNS) != 0) fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");

  fuse_operations ops{};
  ops.getattr = fsGetattr;
  ops.readdir = fsReaddir;
  ops.open = fsOpen;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.poll = fsPoll;
  ops.flush = fsFlush;
  ops.release = fsRelease;
  ops.init = fsInit;
  char arg0[] = "tpm-device-fs";
  char argO[] = "-o";
  char options[] = "allow_other,default_permissions,fsname=quorvel-seal-tpm,subtype=tpm";
  char* fuseArgv[] = {arg0, argO, options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr) fail("fuse_new");
  if (fuse_mount(fs, config.mount.c_str()) != 0) fail("fuse_mount");
  std::thread loop([fs] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_loop_mt(fs, cfg);
    fuse_loop_cfg_destroy(cfg);
  });
  makeDev();
  if (!writeLine("ready")) _exit(1);

  std::string pending;
  char chunk[256];
  for (;;) {
    const ssize_t got = read(kControlFd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(got));
    std::size_t end;
    bool quit = false;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "quit") {
        quit = true;
        break;
      }
      if (!writeLine(controlAnswer(line))) quit = true;
    }
    if (quit) break;
  }
  {
    std::lock_guard lock(shared.m);
    shared.stopping = true;
    shared.stalled = false;
  }
  shared.cv.notify_all();
  // Ending the process ends the FUSE connection: every file of it fails
  // from then on, and the namespace goes with its last process.
  _exit(0);
}
