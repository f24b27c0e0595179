#include "keys/tpm_tcti.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "keys/tcti_route.h"
#include "sandbox.h"
#include "watchdog.h"

namespace qseal {
namespace {

// How each wait for an answer is bounded (see AnswerWait), as the one
// reading of the configuration says.
AnswerWait answerWaitOf(const std::string& tcti) {
  switch (parseTcti(tcti).wait) {
    case TctiRoute::Wait::timeout: return AnswerWait::timeout;
    case TctiRoute::Wait::socket: return AnswerWait::socket;
    case TctiRoute::Wait::unbounded: break;
  }
  return AnswerWait::unbounded;
}

// The n lowest descriptor numbers free now: the next ones open(2),
// socket(2) and connect-on-demand code will use, lowest first.
std::vector<int> lowestFree(int n) {
  std::vector<int> free;
  for (int i = 0; i < n; ++i) {
    const int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    free.push_back(fd);
  }
  for (int fd : free) ::close(fd);
  return free;
}

// A socket connected to the TPM the configuration names: its peer is that
// Unix socket, or a TCP endpoint when it names none. Whatever else the
// process has open (a test's own sockets, a server side) is not.
bool isTpmSocket(int fd, const std::string& path) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  if (path.empty()) return peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
  if (peer.ss_family != AF_UNIX || size <= offsetof(sockaddr_un, sun_path)) return false;
  const auto* address = reinterpret_cast<const sockaddr_un*>(&peer);
  return ::strnlen(address->sun_path, size - offsetof(sockaddr_un, sun_path)) == path.size() &&
         path.compare(0, path.size(), address->sun_path, path.size()) == 0;
}

// Keeps `sockets` to the TCTI's: drops those that no longer reach the TPM,
// and adds those that do among the descriptors that were free before the
// TCTI's last call. A socket missed so (another thread took the numbers
// meanwhile) leaves that wait unbounded, never bounded on the wrong socket.
void trackSockets(std::vector<int>& sockets, const std::vector<int>& wereFree, const std::string& path) {
  std::erase_if(sockets, [&](int fd) { return !isTpmSocket(fd, path); });
  for (int fd : wereFree)
    if (isTpmSocket(fd, path) && std::find(sockets.begin(), sockets.end(), fd) == sockets.end()) sockets.push_back(fd);
}

constexpr int kWatchedDescriptors = 8;

// What the wait before an answer saw on the TCTI's sockets.
enum class Waited {
  timedOut,   // nothing within the limit
  ended,      // the peer closed, or the link failed, before a byte came
  data,       // bytes of an answer are there
  unwatched,  // no socket to wait on: not known
};

// Waits until one of the sockets can be read (an answer, or its end), for at
// most `limit`. Readable without a hang-up means bytes are there, with no
// further call; only once the peer has closed is it asked whether any
// came before.
Waited awaitAnswer(const std::vector<int>& sockets, std::chrono::milliseconds limit) {
  if (sockets.empty()) return Waited::unwatched;
  using namespace std::chrono;
  std::vector<pollfd> fds;
  for (int fd : sockets) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    const auto left = std::max<milliseconds::rep>(0, ceil<milliseconds>(deadline - steady_clock::now()).count());
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<milliseconds::rep>(left, INT32_MAX)));
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR) return Waited::timedOut;
  }
  for (const pollfd& p : fds) {
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      int queued = 0;
      if (::ioctl(p.fd, FIONREAD, &queued) == 0 && queued > 0) return Waited::data;
    } else if ((p.revents & POLLIN) != 0) {
      return Waited::data;
    }
  }
  return Waited::ended;
}

// Bytes no answer begins with (a TPM's starts with its tag, 0x80nn or
// 0x00C4): laid over the start of the caller's buffer before the first
// receive of an answer, they show afterwards whether the TCTI put anything
// there. The cmd and device TCTIs read an answer's first bytes straight into
// that buffer, and tabrmd's copies its header there before it reads on.
constexpr std::uint8_t kUnwritten[10] = {0xA5, 0x3C, 0xE1, 0x0F, 0x96, 0x5A, 0xC3, 0x1E, 0x69, 0xB4};

// A TCTI in front of the loader's, on every route: it records what became
// of each command (Reply), which the TCTI's codes do not tell, and gives
// each blocking receive a deadline, on the TCTI's sockets first where its
// receive takes no timeout. An answer may still come after the deadline:
// the caller drops the context then, as on any TCTI error.
constexpr std::uint64_t kBoundedMagic = 0x71736561'6c776169ULL;

struct BoundedTcti {
  TSS2_TCTI_CONTEXT_COMMON_V2 common;
  TSS2_TCTI_CONTEXT* inner;
  std::chrono::milliseconds limit;
  AnswerWait wait;
  std::string path;          // the TPM's Unix socket; empty: a TCP endpoint
  std::vector<int> sockets;  // the TCTI's, as it opened them
  bool answerDue;            // a command went out and nothing of its answer has been read
  bool broken;               // an answer did not come in time: the link is gone
  Reply reply;               // of the last command
  bool marked;               // the caller's buffer starts with kUnwritten
};

BoundedTcti* bounded(TSS2_TCTI_CONTEXT* context) { return reinterpret_cast<BoundedTcti*>(context); }

TSS2_RC boundedTransmit(TSS2_TCTI_CONTEXT* context, size_t size, const uint8_t* command) {
  BoundedTcti* self = bounded(context);
  self->marked = false;
  self->reply = Reply::unsent;
  if (self->broken) return TSS2_TCTI_RC_IO_ERROR;
  // From here to the whole answer, connect() and close() included, the
  // watchdog keeps the bound where this wrapper's own wait cannot.
  waitBegins(self->limit);
  TSS2_RC rc;
  if (self->wait != AnswerWait::socket) {
    rc = Tss2_Tcti_Transmit(self->inner, size, command);
  } else {
    // The swtpm TCTI connects at its first command, not as it starts.
    const std::vector<int> wereFree = lowestFree(kWatchedDescriptors);
    rc = Tss2_Tcti_Transmit(self->inner, size, command);
    trackSockets(self->sockets, wereFree, self->path);
    self->answerDue = rc == TSS2_RC_SUCCESS;
  }
  if (rc == TSS2_RC_SUCCESS) self->reply = Reply::awaited;
  return rc;
}

// What a receive showed of the answer. A successful one with a buffer holds
// the whole answer; the swtpm and mssim TCTIs read its first bytes already
// when asked its size. A failed one may have left some in the buffer.
void noteReceive(BoundedTcti* self, const uint8_t* response, TSS2_RC rc) {
  if (self->reply != Reply::awaited) return;
  if (rc == TSS2_RC_SUCCESS) {
    if (response != nullptr || self->wait == AnswerWait::socket) self->reply = Reply::begun;
  } else if (response != nullptr && self->marked && std::memcmp(response, kUnwritten, sizeof kUnwritten) != 0) {
    self->reply = Reply::begun;
  }
}

TSS2_RC innerReceive(BoundedTcti* self, size_t* size, uint8_t* response, int32_t timeout) {
  if (response != nullptr && !self->marked && self->reply == Reply::awaited && *size >= sizeof kUnwritten) {
    std::memcpy(response, kUnwritten, sizeof kUnwritten);
    self->marked = true;
  }
  const TSS2_RC rc = Tss2_Tcti_Receive(self->inner, size, response, timeout);
  noteReceive(self, response, rc);
  if (rc == TSS2_RC_SUCCESS && response != nullptr) waitEnds();
  return rc;
}

TSS2_RC boundedReceive(TSS2_TCTI_CONTEXT* context, size_t* size, uint8_t* response, int32_t timeout) {
  BoundedTcti* self = bounded(context);
  if (self->broken) return TSS2_TCTI_RC_IO_ERROR;
  if (timeout != TSS2_TCTI_TIMEOUT_BLOCK || self->wait == AnswerWait::unbounded)
    return innerReceive(self, size, response, timeout);
  if (self->wait == AnswerWait::socket) {
    // The TCTI is left waiting for an answer that never came: this
    // context's link is gone, the caller drops it, and the next request
    // connects afresh.
    // Only the first receive of an answer waits: ESAPI may ask for its size
    // first, and what the TCTI read then is no longer on the socket.
    if (self->answerDue) {
      const Waited waited = awaitAnswer(self->sockets, self->limit);
      if (waited == Waited::timedOut) {
        self->broken = true;
        return TSS2_TCTI_RC_IO_ERROR;
      }
      if (waited != Waited::ended && self->reply == Reply::awaited) self->reply = Reply::begun;
    }
    self->answerDue = false;
    return innerReceive(self, size, response, timeout);
  }
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + self->limit;
  for (;;) {
    // Rounded up: a wait cut short by a fraction would give up early.
    const auto left = std::max<milliseconds::rep>(0, ceil<milliseconds>(deadline - steady_clock::now()).count());
    // A try-again before the deadline is a partial answer: wait for the rest.
    const TSS2_RC rc = innerReceive(self, size, response, static_cast<int32_t>(left));
    if (rc != TSS2_TCTI_RC_TRY_AGAIN) return rc;
    if (steady_clock::now() >= deadline) return TSS2_TCTI_RC_IO_ERROR;
  }
}

void boundedFinalize(TSS2_TCTI_CONTEXT*) {}

TSS2_RC boundedCancel(TSS2_TCTI_CONTEXT* context) { return Tss2_Tcti_Cancel(bounded(context)->inner); }

TSS2_RC boundedGetPollHandles(TSS2_TCTI_CONTEXT* context, TSS2_TCTI_POLL_HANDLE* handles, size_t* count) {
  return Tss2_Tcti_GetPollHandles(bounded(context)->inner, handles, count);
}

TSS2_RC boundedSetLocality(TSS2_TCTI_CONTEXT* context, uint8_t locality) {
  return Tss2_Tcti_SetLocality(bounded(context)->inner, locality);
}

TSS2_RC boundedMakeSticky(TSS2_TCTI_CONTEXT* context, TPM2_HANDLE* handle, uint8_t sticky) {
  return Tss2_Tcti_MakeSticky(bounded(context)->inner, handle, sticky);
}

}  // namespace

bool behindResourceManager(const std::string& tcti) { return parseTcti(tcti).behindResourceManager; }

void mapTctiLibraries(const std::string& tcti) {
  // Without a TPM every "hello" is answered by one stat: mapping a library
  // would cost each start more than the rest of it. Should the TPM appear
  // later, its library loads inside the sandbox, which lets libraries load
  // from the library folders.
  if (TctiLoader(tcti).endpointMissing()) return;
  // A library named by its file or path is mapped by that name, as the
  // loader will ask for it: from wherever it is, which the sandbox may not let it read.
  for (const std::string& library : parseTcti(tcti).libraries) dlopen(library.c_str(), RTLD_NOW | RTLD_NODELETE);
}

bool tctiLibraryLoads(const std::string& tcti) {
  const TctiRoute route = parseTcti(tcti);
  if (route.kind != TctiRoute::Kind::unknown) return true;
  // The loader opens a layer's name as written, then as
  // libtss2-tcti-<name>.so.0 and libtss2-tcti-<name>.so.
  const std::string asWritten =
      route.library == "libtss2-tcti-" + route.name + ".so.0" ? route.name : route.library;
  if (asWritten.empty()) return false;
  for (const std::string& name :
       {asWritten, "libtss2-tcti-" + asWritten + ".so.0", "libtss2-tcti-" + asWritten + ".so"})
    if (dlopen(name.c_str(), RTLD_NOW | RTLD_NODELETE) != nullptr) return true;
  return false;
}

TctiLoader::TctiLoader(std::string tcti, std::chrono::milliseconds answerLimit)
    : tcti_(std::move(tcti)),
      answerLimit_(answerLimit),
      wait_(answerWaitOf(tcti_)),
      endpoint_(parseTcti(tcti_).endpoint) {}

TSS2_RC TctiLoader::open(TSS2_TCTI_CONTEXT** out) {
  TSS2_TCTI_CONTEXT* loaded = nullptr;
  // mssim connects its sockets as it starts, and keeps them.
  const bool gated = wait_ == AnswerWait::socket;
  const std::vector<int> wereFree = gated ? lowestFree(kWatchedDescriptors) : std::vector<int>();
  // A TCTI's start may send a command of its own (the device TCTI's probe).
  waitBegins(answerLimit_);
  const TSS2_RC rc = openLoaded(&loaded);
  if (rc == TSS2_RC_SUCCESS) waitEnds();
  if (rc != TSS2_RC_SUCCESS) {
    // Under a sandbox that lets no new link be made, this one never will:
    // answered, the host ends, and the client's next call starts a fresh one.
    if (sandboxLinkFinal()) endHost();
    *out = loaded;
    return rc;
  }
  sandboxChannelOpened();
  auto* wrapper = new (std::nothrow) BoundedTcti{};
  if (wrapper == nullptr) {
    Tss2_TctiLdr_Finalize(&loaded);
    return TSS2_TCTI_RC_MEMORY;
  }
  wrapper->common = {{kBoundedMagic, 2, boundedTransmit, boundedReceive, boundedFinalize, boundedCancel,
                      boundedGetPollHandles, boundedSetLocality},
                     boundedMakeSticky};
  wrapper->inner = loaded;
  wrapper->limit = answerLimit_;
  wrapper->wait = wait_;
  if (gated) {
    wrapper->path = parseTcti(tcti_).socketPath;
    trackSockets(wrapper->sockets, wereFree, wrapper->path);
  }
  *out = reinterpret_cast<TSS2_TCTI_CONTEXT*>(wrapper);
  return TSS2_RC_SUCCESS;
}

void TctiLoader::close(TSS2_TCTI_CONTEXT** context) {
  if (*context == nullptr) return;
  if (TSS2_TCTI_MAGIC(*context) == kBoundedMagic) {
    BoundedTcti* wrapper = bounded(*context);
    Tss2_TctiLdr_Finalize(&wrapper->inner);
    delete wrapper;
  } else {
    Tss2_TctiLdr_Finalize(context);
  }
  *context = nullptr;
}

Reply TctiLoader::lastReply(TSS2_TCTI_CONTEXT* context) {
  if (context == nullptr || TSS2_TCTI_MAGIC(context) != kBoundedMagic) return Reply::begun;
  return bounded(context)->reply;
}

// Without a TPM every "hello" opens the TCTI again. The loader would look
// for the short name on the library path and map and unmap the TCTI's
// library each time: keep the library mapped for the life of the process
// and name it to the loader directly. Any other form of configuration goes
// to the loader as it is.
TSS2_RC TctiLoader::openLoaded(TSS2_TCTI_CONTEXT** out) {
  const TctiRoute route = parseTcti(tcti_);
  if (route.firstByShortName && library_.empty() &&
      dlopen(route.libraries.front().c_str(), RTLD_NOW | RTLD_NODELETE) != nullptr)
    library_ = route.libraries.front();
  if (!route.firstByShortName || library_.empty()) return Tss2_TctiLdr_Initialize(tcti_.c_str(), out);
  return Tss2_TctiLdr_Initialize_Ex(library_.c_str(), route.firstConf ? route.firstConf->c_str() : nullptr, out);
}

// On a machine without a TPM every "hello" asks again: a missing device
// node or socket answers that with one stat, without loading the TCTI.
bool TctiLoader::endpointMissing() const {
  struct stat st;
  return !endpoint_.empty() && stat(endpoint_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool TctiLoader::endpointHeld() const {
  if (endpoint_.empty() || parseTcti(tcti_).kind != TctiRoute::Kind::device) return false;
  const int fd = ::open(endpoint_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EBUSY;
}

}  // namespace qseal
