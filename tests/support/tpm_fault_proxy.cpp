/*
 * Sits between a client and a TPM on Unix sockets, passing on one command and one answer at a time
 * and spoiling the answers that the armed plan picks out. One thread accepts command connections
 * and relays each until it ends; a second copies the control channel's bytes unread. A test arms a
 * plan and reads the counts from its own thread, so plan and counts are touched only under the
 * mutex. Both threads also poll a shared stop pipe, which is how the destructor gets them out of a
 * wait.
 */
#include "support/tpm_fault_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace qseal::testing {
namespace {

using Buffer = std::vector<std::uint8_t>;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void putBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Reads exactly n bytes, watching the stop pipe; false on end, error or stop.
bool readFull(int fd, int stop, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a peer that has gone into
// a false return instead of a SIGPIPE that would end the test process.
bool writeFull(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One command or answer of the TPM stream: a 10-byte header whose bytes
// 2..5 give the whole length.
bool readMessage(int fd, int stop, Buffer& out) {
  out.assign(10, 0);
  if (!readFull(fd, stop, out.data(), 10)) return false;
  const std::uint32_t size = be32(out.data() + 2);
  // Below 10, size - 10 would wrap around to a huge count; the upper bound caps what a bad length
  // can allocate. A length of 12 leaves two bytes to read, a length of 10 none.
  if (size < 10 || size > 65536) return false;
  out.resize(size);
  return readFull(fd, stop, out.data() + 10, size - 10);
}

// A complete answer with no body: tag, a length of 10, then the response code, all big-endian.
Buffer header(std::uint16_t tag, std::uint32_t rc) {
  Buffer b(10);
  b[0] = static_cast<std::uint8_t>(tag >> 8);
  b[1] = static_cast<std::uint8_t>(tag);
  putBe32(b.data() + 2, 10);
  putBe32(b.data() + 6, rc);
  return b;
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

constexpr std::uint16_t kNoSessions = 0x8001;

int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL; a longer one throws rather than binding a
  // truncated name.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("proxy socket " + path);
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("proxy socket " + path);
  return fd;
}

}  // namespace

TpmFaultProxy::TpmFaultProxy(std::string upstreamSocket)
    : upstream_(std::move(upstreamSocket)), path_(dir_ / "proxy"), tcti_("swtpm:path=" + path_) {
  listener_ = listenAt(path_);
  controlListener_ = listenAt(path_ + ".ctrl");
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("proxy pipe");
  // The threads start last, since they use both listeners and the stop pipe at once.
  thread_ = std::thread([this] { serve(); });
  controlThread_ = std::thread([this] { serveControl(); });
}

TpmFaultProxy::~TpmFaultProxy() {
  // Nobody reads this byte, so the pipe stays readable and the one write wakes every poll in both
  // threads. The joins come before the closes, so no thread still uses a descriptor when it is
  // closed.
  const char byte = 0;
  (void)!::write(stop_[1], &byte, 1);
  thread_.join();
  controlThread_.join();
  ::close(listener_);
  ::close(controlListener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

// Plan and counts change under one lock, so a command is judged wholly by the old plan or wholly
// by the new one.
void TpmFaultProxy::arm(const FaultPlan& plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_ = plan;
  seen_.clear();
  faulted_ = 0;
}

int TpmFaultProxy::seen(std::uint32_t command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = seen_.find(command);
  return it == seen_.end() ? 0 : it->second;
}

int TpmFaultProxy::faulted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faulted_;
}

void TpmFaultProxy::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Blocks until this connection ends; later clients wait in the listen backlog meanwhile.
    relay(client);
    ::close(client);
  }
}

// The control channel carries swtpm's own commands (locality, init), which
// the TCTI sends at times of its choosing: passed through as they are.
void TpmFaultProxy::serveControl() {
  for (;;) {
    pollfd fds[2] = {{controlListener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(controlListener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int tpm = connectTo(upstream_ + ".ctrl");
    std::uint8_t buffer[4096];
    bool open = tpm >= 0;
    while (open) {
      pollfd io[3] = {{client, POLLIN, 0}, {tpm, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(io, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (io[2].revents != 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (io[i].revents == 0) continue;
        const ssize_t r = ::read(io[i].fd, buffer, sizeof buffer);
        // io[1 - i] is the other side: what the client sent goes to the TPM and the reverse. The
        // end of either side closes both.
        open = r > 0 && writeFull(io[1 - i].fd, buffer, static_cast<std::size_t>(r));
      }
    }
    if (tpm >= 0) ::close(tpm);
    ::close(client);
  }
}

void TpmFaultProxy::relay(int client) {
  const int tpm = connectTo(upstream_);
  if (tpm < 0) return;  // the TPM is down: the client sees its connection end
  Buffer command, answer;
  while (readMessage(client, stop_[0], command)) {
    const std::uint32_t code = be32(command.data() + 6);
    WireFault fault = WireFault::none;
    FaultPlan plan;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Each command code has its own count, raised before the plan is checked. With occurrence 2
      // and count 3, the 2nd, 3rd and 4th are faulted and the 5th passes. The plan is copied so
      // that the lock is not held during a stall.
      const int n = ++seen_[code];
      plan = plan_;
      if (plan.fault != WireFault::none && code == plan.command && n >= plan.occurrence &&
          n < plan.occurrence + plan.count) {
        fault = plan.fault;
        ++faulted_;
      }
    }
    if (fault == WireFault::code) {
      answer = header(kNoSessions, plan.rc);
    } else if (fault == WireFault::shortAnswer) {
      answer = header(kNoSessions, 0);
      // All ten bytes are still sent; only the length field lies.
      putBe32(answer.data() + 2, 8);  // shorter than its own header
    } else if (fault == WireFault::garbage) {
      answer = header(0x5A5A, 0x5A5A5A5A);
    } else if (fault == WireFault::cut) {
      const Buffer whole = header(kNoSessions, 0);
      // Six bytes are the tag and the length field, so the client is told to expect ten and then
      // meets the end of the connection.
      writeFull(client, whole.data(), 6);
      break;
    } else if (fault == WireFault::lost) {
      // Waiting for the answer before hanging up means that the TPM has finished the command by
      // the time the client sees the connection end.
      if (writeFull(tpm, command.data(), command.size())) readMessage(tpm, stop_[0], answer);
      break;
    } else {
      if (fault == WireFault::stall) {
        pollfd fds[1] = {{stop_[0], POLLIN, 0}};
        // A sleep that the stop pipe can cut short: 0 means the full delay passed. The command is
        // sent on only afterwards, so a stop during the stall keeps it from the TPM.
        if (poll(fds, 1, static_cast<int>(plan.stall.count())) != 0) break;
      }
      if (!writeFull(tpm, command.data(), command.size()) || !readMessage(tpm, stop_[0], answer)) break;
      if (fault == WireFault::stallMidAnswer) {
        constexpr std::size_t kHeader = 10;
        if (!writeFull(client, answer.data(), kHeader)) break;
        // A client that gave up and went ends the stall: the next one is served.
        pollfd fds[2] = {{stop_[0], POLLIN, 0}, {client, POLLRDHUP, 0}};
        if (poll(fds, 2, static_cast<int>(plan.stall.count())) != 0) break;
        // The header has already gone out, so the shared write below must send only the rest,
        // which is empty for a 10-byte answer.
        answer.erase(answer.begin(), answer.begin() + kHeader);
      }
    }
    if (!writeFull(client, answer.data(), answer.size())) break;
  }
  ::close(tpm);
}

}  // namespace qseal::testing
