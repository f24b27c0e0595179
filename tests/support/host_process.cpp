/*
 * Runs the host program as a child with pipes on its standard descriptors and talks to it in
 * length-prefixed messages. runHost() feeds a complete input and gathers all output until both
 * output pipes close, while LiveHost keeps the child open for one exchange at a time. Both start
 * it through spawnHost(), and when a wait passes kHostWaitLimit, hung() kills and collects the
 * child and throws HostHung. LiveHost marks closed descriptors and a collected child with -1, and
 * its other methods rely on that.
 */
#include "support/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace qseal::testing {
namespace {

// Drops every inherited variable named in changes, then adds back those with a value, so nullopt
// removes a variable. With A=1, B=1, C=3 inherited, {A: nullopt, B: "2"} gives C=3, B=2.
std::vector<std::string> buildEnv(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// Follows the shell convention: exit code 3 stays 3, and death by SIGKILL (9) gives 137.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Starts binary with pipes on fds 0, 1 and 2; the parent's ends are returned.
int spawnHost(const std::string& binary, const std::vector<std::string>& args, const EnvChanges& env, int& in,
              int& out, int* err, const StartOptions& options) {
  int pin[2], pout[2], perr[2];
  // Close-on-exec keeps the parent's ends out of the child. Otherwise the host would hold a write
  // end of its own stdin and never see it end.
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) throw std::runtime_error("pipe");
  // The flag belongs to the open file description, which the host's
  // descriptors share with these ends; the test's own ends stay blocking.
  if (options.nonBlockingIn && fcntl(pin[0], F_SETFL, O_NONBLOCK) != 0) throw std::runtime_error("fcntl");
  // The pipe is also shrunk, so that a host writing to a slow reader meets a full pipe after
  // little output. F_SETPIPE_SZ returns the new capacity on success, hence the test for a negative
  // result.
  if (options.nonBlockingOut && (fcntl(pout[1], F_SETFL, O_NONBLOCK) != 0 || fcntl(pout[1], F_SETPIPE_SZ, 4096) < 0))
    throw std::runtime_error("fcntl");
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals stay ignored across exec, and the callers here ignore SIGPIPE; this option
  // gives the host default handling and an empty signal mask instead.
  if (options.defaultSignals) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pin[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pout[1], 1);
  posix_spawn_file_actions_adddup2(&actions, perr[1], 2);
  // A launcher goes in front and becomes the program that is started, with the binary and its
  // arguments following as its own arguments. Without one, the binary is argvText[0].
  std::vector<std::string> argvText = options.launcher;
  argvText.push_back(binary);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = buildEnv(env);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argvText[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent gives up the child's ends; while it held a write end, reading that pipe would never
  // reach end of file.
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(strerror(rc)));
  in = pin[1];
  out = pout[0];
  if (err) *err = perr[0];
  else close(perr[0]);
  return pid;
}

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as "wait forever".
int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

enum class Read { done, closed, late };

// The deadline covers the whole size, not each chunk. End of file after some of the bytes is still
// closed, so the buffer is complete only on done.
Read readExact(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, millisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Read::late;
    ssize_t got = read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Read::closed;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return Read::done;
}

// Never returns, so callers close their descriptors and clear their state first. Waiting after the
// kill keeps a zombie from being left behind.
[[noreturn]] void hung(pid_t pid, const char* waitingFor) {
  ::kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  throw HostHung("host " + std::to_string(pid) + " hung: no " + waitingFor + " within " +
                 std::to_string(kHostWaitLimit.count()) + " s (blocked on the TPM or the resource manager?); killed it");
}

// Continues after short writes. A host that is gone shows up as a failed write only because the
// callers' process ignores SIGPIPE.
void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return;  // the host may have stopped reading: that is what some tests check
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace

// The prefix is the body's length in the machine's own byte order, not counting the prefix: "{}"
// on a little-endian machine gives 02 00 00 00 and then the two characters.
std::string frame(const std::string& body) {
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string out(reinterpret_cast<const char*>(&n), 4);
  return out + body;
}

std::vector<std::string> unframe(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < 4) throw std::runtime_error("partial prefix");
    std::uint32_t n;
    std::memcpy(&n, stream.data() + at, 4);
    // The check above guarantees at least four bytes left, so this unsigned subtraction cannot
    // wrap. For six bytes with prefix 2, 6 - 0 - 4 = 2 is enough, and at moves to 6.
    if (stream.size() - at - 4 < n) throw std::runtime_error("partial body");
    out.push_back(stream.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

HostRun runHost(const std::string& input, const std::vector<std::string>& args, const EnvChanges& env,
                const std::string& binary, const StartOptions& options) {
  // Process-wide and left in place, so that writing to a host that has exited gives EPIPE instead
  // of ending the test program.
  signal(SIGPIPE, SIG_IGN);
  int in, out, err;
  pid_t pid = spawnHost(binary, args, env, in, out, &err, options);
  HostRun run;
  std::size_t written = 0;
  bool inOpen = true;
  pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
  int openReaders = 2;
  if (input.empty()) {
    close(in);
    inOpen = false;
  }
  // One limit for the whole run, not for each wait.
  const auto deadline = Clock::now() + kHostWaitLimit;
  while (openReaders > 0) {
    // poll() skips negative descriptors, which takes the input out of the set once it is closed;
    // finished readers are set to -1 for the same reason.
    fds[2].fd = inOpen ? in : -1;
    const int ready = poll(fds, 3, millisUntil(deadline));
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) {
      for (int fd : {fds[0].fd, fds[1].fd, inOpen ? in : -1})
        if (fd >= 0) close(fd);
      hung(pid, "end");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openReaders;
      }
    }
    if (inOpen && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // The host has stopped reading. Counting the rest as written closes the pipe just below, and
      // the loop goes on collecting output.
      if (put < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        close(in);
        inOpen = false;
      }
    }
  }
  if (inOpen) close(in);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  run.status = statusOf(raw);
  return run;
}

// Sets up the allow file and points both env and options at it. It replaces options.args, which
// LiveHost passes on by itself; runHost() takes its arguments separately, so its caller must hand
// them over.
void allowEnrollment(const std::string& configHome, const std::string& site, EnvChanges& env, StartOptions& options) {
  const std::string extension = "chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/";
  // Parent first, since mkdir makes one level only; directories that exist already are accepted.
  for (const std::string& d : {configHome, configHome + "/quorvel-seal"})
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + d);
  const std::string file = configHome + "/quorvel-seal/attestation-allow";
  std::ofstream(file) << extension << " " << site << "\n";
  // Sets the mode whatever the umask was, and fails if the file could not be created.
  if (chmod(file.c_str(), 0644) != 0) throw std::runtime_error("chmod " + file);
  env["XDG_CONFIG_HOME"] = configHome;
  options.args = {extension};
}

LiveHost::LiveHost(const EnvChanges& env, const std::string& binary, const StartOptions& options) {
  signal(SIGPIPE, SIG_IGN);
  pid_ = spawnHost(binary, options.args, env, in_, out_, &errFd_, options);
}

// Waits for the host to end by itself, up to the limit. An exception leaving a destructor would
// terminate the program.
LiveHost::~LiveHost() {
  try {
    if (pid_ > 0) finish();
  } catch (const HostHung&) {
    // Killed and reaped already; a destructor has no one to tell.
  }
}

void LiveHost::sendRaw(const std::string& bytes) { writeAll(in_, bytes); }

// Prefix and body share one deadline. A zero length gives an empty string, while nullopt means the
// output ended, even in the middle of a frame.
std::optional<std::string> LiveHost::readFrame() {
  const auto deadline = Clock::now() + kHostWaitLimit;
  std::uint32_t n;
  Read r = readExact(out_, reinterpret_cast<char*>(&n), 4, deadline);
  std::string body;
  if (r == Read::done) {
    body.resize(n);
    r = readExact(out_, body.data(), n, deadline);
  }
  if (r == Read::late) {
    // reap() clears pid_, so the pid is copied first. Clearing it before hung() throws keeps the
    // destructor from waiting on a child already collected; the 0 passed is a placeholder.
    const pid_t pid = pid_;
    reap(0);
    hung(pid, "answer");
  }
  if (r == Read::closed) return std::nullopt;
  return body;
}

// Takes the next frame as the answer, so earlier answers must have been read before.
nlohmann::json LiveHost::call(const nlohmann::json& request) {
  sendRaw(frame(request.dump()));
  std::optional<std::string> body = readFrame();
  if (!body) throw std::runtime_error("host closed its output");
  return nlohmann::json::parse(*body);
}

// Closing the input is the request to exit. Returns -1 when the child was collected earlier.
int LiveHost::finish() {
  if (pid_ <= 0) return -1;
  closeInput();
  // A host that writes more to stderr than the pipe holds must not stall.
  const auto deadline = Clock::now() + kHostWaitLimit;
  drainErr(true, deadline);
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) return reap(raw);
    if (done < 0 && errno != EINTR) return reap(0);
    if (Clock::now() >= deadline) {
      const pid_t pid = pid_;
      reap(0);
      hung(pid, "exit");
    }
    usleep(1000);
  }
}

// Unlike finish(), leaves the input open and does not kill: on timeout the host keeps running and
// nullopt is returned.
std::optional<int> LiveHost::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drainErr(false, Clock::now());
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // What the host wrote just before exiting may still be in the pipe, and reap() closes it.
      drainErr(true, Clock::now() + kHostWaitLimit);
      return reap(raw);
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    usleep(2000);
  }
}

void LiveHost::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void LiveHost::closeOutput() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

const std::string& LiveHost::err() {
  drainErr(false, Clock::now());
  return err_;
}

// With toEnd it waits for end of file or the deadline; without it, it takes what is there now and
// ignores the deadline. Text is appended to err_, so repeated calls build up one record.
void LiveHost::drainErr(bool toEnd, std::chrono::steady_clock::time_point deadline) {
  while (errFd_ >= 0) {
    pollfd p{errFd_, POLLIN, 0};
    const int ready = poll(&p, 1, toEnd ? millisUntil(deadline) : 0);
    if (ready < 0 && errno == EINTR) continue;
    // The descriptor stays open here, so a later call can go on reading.
    if (ready <= 0) return;
    char buf[4096];
    const ssize_t got = read(errFd_, buf, sizeof buf);
    if (got > 0) {
      err_.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(errFd_);
      errFd_ = -1;
    }
  }
}

// Does not wait itself: raw comes from a waitpid() already made. Afterwards finish() returns -1
// and the destructor has nothing to do.
int LiveHost::reap(int raw) {
  closeInput();
  closeOutput();
  if (errFd_ >= 0) close(errFd_);
  errFd_ = -1;
  pid_ = -1;
  return statusOf(raw);
}

}  // namespace qseal::testing
