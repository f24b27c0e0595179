#include "channel.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "helper.h"
#include "strict_json.h"
#include "watchdog.h"

namespace qseal {
namespace {

// A descriptor handed over non-blocking says "not now" rather than wait.
// Waits until it is ready for `events`; false when poll itself fails.
bool awaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The signal that asked the host to end, taken while it waited for input.
volatile sig_atomic_t stopSignal = 0;
void noteStop(int signal) { stopSignal = signal; }

// How the loop waits for input: with the watchdog, beside its stop
// descriptor; without it, with the signals of `mask` deliverable.
struct InputWait {
  const sigset_t* mask = nullptr;
  int stop = -1;
};

// False once a stop signal was taken (or the wait itself failed), and the
// channel ends.
bool awaitInput(int fd, const InputWait& wait) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wait.stop, POLLIN, 0}};
  for (;;) {
    const int ready = wait.stop >= 0 ? ::poll(p, 2, -1) : ::ppoll(p, 1, nullptr, wait.mask);
    if (ready >= 0) return wait.stop < 0 || p[1].revents == 0;
    if (errno != EINTR || stopSignal != 0) return false;
  }
}

// Reads exactly size bytes unless the input ends first; false then. With a
// wait, each read first waits for input as awaitInput does.
bool readFull(int fd, char* data, std::size_t size, const InputWait* wait = nullptr) {
  while (size > 0) {
    if (wait != nullptr && !awaitInput(fd, *wait)) return false;
    ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && wouldBlock(errno) && awaitReady(fd, POLLIN)) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Writes all of data. False when the descriptor refuses (EPIPE when the
// reader is gone); the stream is then out of step and no more may follow.
bool writeFull(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && wouldBlock(errno) && awaitReady(fd, POLLOUT)) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

Json substitute() { return Json{{"op", "invalid"}}; }

// Length and body in one buffer.
std::string frameOf(std::string_view body) {
  std::string frame(4 + body.size(), '\0');
  const auto length = static_cast<std::uint32_t>(body.size());
  std::memcpy(frame.data(), &length, sizeof length);
  std::memcpy(frame.data() + 4, body.data(), body.size());
  return frame;
}

}  // namespace

Json parseRequest(std::string_view body) {
  // The reader itself does not recurse, but every later copy, write and
  // destruction of the value does.
  std::optional<Json> value = readJson(body, JsonRules{.maxDepth = maxNesting});
  return value && value->is_object() ? std::move(*value) : substitute();
}

namespace {

std::optional<Json> readMessageWaiting(int fd, const InputWait* wait) {
  unsigned char prefix[4];
  if (!readFull(fd, reinterpret_cast<char*>(prefix), sizeof prefix, wait)) return std::nullopt;
  std::uint32_t length;
  std::memcpy(&length, prefix, sizeof length);  // native byte order, as the browser writes it
  if (length == 0 || length > maxMessage) return std::nullopt;
  std::string body(length, '\0');
  if (!readFull(fd, body.data(), body.size(), wait)) return std::nullopt;
  return parseRequest(body);
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The frame that answers `request` should the host have to end before its
// own answer: "chip_error", or for "hello" what a TPM that gave no answer
// within the bound gets on any route, no chip. Empty when it does not fit in
// one atomic write to a pipe.
std::string fallbackFrame(const Json& request) {
  Json answer = Json::object();
  auto id = request.find("id");
  answer["id"] = id != request.end() ? *id : Json();
  auto op = request.find("op");
  if (op != request.end() && *op == "hello") {
    answer["ok"] = true;
    answer["version"] = 1;
    answer["chip"] = false;
  } else {
    answer["ok"] = false;
    answer["error"] = "chip_error";
  }
  std::string body;
  try {
    body = answer.dump();
  } catch (const Json::exception&) {
    return "";
  }
  if (4 + body.size() > PIPE_BUF) return "";
  return frameOf(body);
}

}  // namespace

std::optional<Json> readMessage(int fd) { return readMessageWaiting(fd, nullptr); }

bool writeMessage(int fd, std::string_view body) {
  // One buffer, so the frame leaves in as few writes as the pipe allows.
  const std::string frame = frameOf(body);
  return writeFull(fd, frame.data(), frame.size());
}

void runChannel(const Helper& helper, int in, int out) {
  // A browser ends its host with a signal. Taken in the middle of a
  // request, it would cost the answer and, on a TPM without a resource
  // manager, leave what the host holds loaded there for good (the TPM has a
  // handful of slots). So the stop signals wait while a request is served
  // and are taken only while the host waits for input; the loop then ends
  // as at the end of input, and the key service lets go of what it holds.
  // With the watchdog running, it takes them and says so on its descriptor.
  InputWait wait;
  sigset_t stops, waiting;
  wait.stop = stopDescriptor();
  if (wait.stop < 0) {
    sigemptyset(&stops);
    for (int signal : kStopSignals) sigaddset(&stops, signal);
    ::pthread_sigmask(SIG_BLOCK, &stops, &waiting);
    struct sigaction action {};
    action.sa_handler = noteStop;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
    wait.mask = &waiting;
  }
  while (std::optional<Json> request = readMessageWaiting(in, &wait)) {
    requestBegins(fallbackFrame(*request));
    std::string text;
    bool serialised = true;
    try {
      text = helper.answer(std::move(*request)).dump();
    } catch (const Json::exception&) {
      serialised = false;  // an answer that cannot be written gets no frame
    }
    // The watchdog answered already, and ends the host.
    if (!claimAnswer())
      for (;;) ::pause();
    // A frame that could not be written whole leaves no one to answer: the
    // browser has gone, or the stream is out of step.
    if (serialised && !writeMessage(out, text)) return;
    if (stopRequested()) return;
  }
}

int selfTest(const Helper& helper, int out, std::chrono::milliseconds limit) {
  static constexpr std::string_view yes = "Quorvel Seal 1 - chip (Secure Enclave): yes\n";
  static constexpr std::string_view no = "Quorvel Seal 1 - chip (Secure Enclave): no\n";
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  // The hello's own waits on the TPM are bounded too, but by the minute a
  // request may take: the self-test gives up sooner. Whichever of the two
  // threads decides first writes the one line.
  std::thread watchdog;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    watchdog = std::thread([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (answered.wait_for(lock, limit, [&] { return done; })) return;
      writeFull(out, no.data(), no.size());
      ::_exit(1);
    });
  } catch (const std::system_error&) {
    // No thread: the self-test waits as long as the TPM's own bound.
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  Json reply = helper.answer(Json{{"id", 1}, {"op", "hello"}});
  {
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  answered.notify_one();
  if (watchdog.joinable()) watchdog.join();
  auto chip = reply.find("chip");
  const bool present = chip != reply.end() && chip->is_boolean() && chip->get<bool>();
  const std::string_view line = present ? yes : no;
  writeFull(out, line.data(), line.size());
  return present ? 0 : 1;
}

}  // namespace qseal
