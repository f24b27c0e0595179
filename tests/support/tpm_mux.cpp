/*
 * Relays TPM commands from several Unix-socket clients over one connection to a swtpm. The
 * constructor sets up the listening socket, the control-socket symlink and the wake pipe, then
 * starts a thread that runs serve() until the destructor writes to that pipe. The upstream
 * connection and the client descriptors are local to serve(), so they need no lock. Packets pass
 * through readPacket and writeAll, and a false from either drops the client being served.
 */
#include "support/tpm_mux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qseal::testing {
namespace {

int unixSocket(const std::string& path, bool listening) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path that exactly fills sun_path is refused
  // too: with Linux's 108 bytes, 107 characters is the longest accepted.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const bool ok = listening ? ::bind(fd, raw, sizeof address) == 0 && ::listen(fd, 16) == 0
                            : ::connect(fd, raw, sizeof address) == 0;
  if (!ok) {
    ::close(fd);
    throw std::runtime_error("cannot " + std::string(listening ? "listen on " : "connect to ") + path);
  }
  return fd;
}

// A stream socket may return fewer bytes than asked, hence the loop. End of stream before `size`
// bytes counts as failure; a size of 0 succeeds without reading.
bool readAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a peer that has hung up would raise SIGPIPE and by default
    // end the whole test program; here it is just a false result.
    const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// One TPM command or response: a 10-byte header whose bytes 2..5 give the
// whole length, big-endian.
bool readPacket(int fd, std::vector<std::uint8_t>& packet) {
  packet.resize(10);
  if (!readAll(fd, packet.data(), 10)) return false;
  // Bytes 00 00 01 02 give 258, so 248 more are read after the header.
  const std::uint32_t size = std::uint32_t(packet[2]) << 24 | std::uint32_t(packet[3]) << 16 |
                             std::uint32_t(packet[4]) << 8 | packet[5];
  // The lower bound also keeps the unsigned size - 10 below from wrapping.
  if (size < 10 || size > 65536) return false;
  packet.resize(size);
  return readAll(fd, packet.data() + 10, size - 10);
}

}  // namespace

TpmMux::TpmMux(const Swtpm& tpm) : TpmMux(tpm.dir() + "/s") {}

TpmMux::TpmMux(const std::string& socketPath) : upstreamPath_(socketPath), tcti_("swtpm:path=" + dir_.path() + "/s") {
  listen_ = unixSocket(dir_ / "s", true);
  // The TCTI's control channel is used alone and briefly: the TPM's own.
  if (::symlink((socketPath + ".ctrl").c_str(), (dir_ / "s.ctrl").c_str()) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_);
    throw std::runtime_error("mux set-up");
  }
  // Started last, because serve() uses listen_ and wake_ at once.
  thread_ = std::thread([this] { serve(); });
}

TpmMux::~TpmMux() {
  const char stop = 0;
  if (::write(wake_[1], &stop, 1) != 1) std::terminate();
  // Joined before the closes, since serve() polls these descriptors until it returns.
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(listen_);
}

void TpmMux::serve() {
  const int upstream = unixSocket(upstreamPath_, false);
  std::vector<int> clients;
  std::vector<std::uint8_t> packet;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) clients.push_back(client);
    }
    std::vector<int> gone;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      // A hang-up also sets revents; readPacket then meets end of stream and the client is
      // dropped.
      if (fds[i].revents == 0) continue;
      const int client = fds[i].fd;
      // A command in, its answer out, before anyone else's command: the TPM
      // serves one at a time.
      if (!readPacket(client, packet) || !writeAll(upstream, packet.data(), packet.size()) ||
          !readPacket(upstream, packet) || !writeAll(client, packet.data(), packet.size()))
        gone.push_back(client);
    }
    for (int client : gone) {
      ::close(client);
      std::erase(clients, client);
    }
  }
  for (int c : clients) ::close(c);
  ::close(upstream);
}

}  // namespace qseal::testing
