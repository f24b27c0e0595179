#include "watchdog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>

namespace qseal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Sent by the main thread to the watchdog alone when a deadline appears
// where it slept without one; blocked everywhere, so one sent from outside
// only wakes the watchdog too.
constexpr int kWake = SIGUSR2;

enum class Owner { none, host, watchdog };

// Never freed: the process ends with the thread still waiting, and nothing
// it touches may be destroyed before.
struct State {
  std::mutex mutex;
  pthread_t thread{};
  int in = -1;
  int out = -1;
  int stopRead = -1, stopWrite = -1;
  bool stop = false;
  std::string fallback;                 // the request in flight's frame
  Owner owner = Owner::host;            // of that request's answer
  std::optional<Clock::time_point> deadline;
  bool asleepWithoutDeadline = false;   // the watchdog waits for a signal only
};

State* state = nullptr;

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  sigaddset(&set, kWake);
  return set;
}

// With the lock held.
[[noreturn]] void endLocked(State& s) {
  if (s.owner == Owner::none && !s.fallback.empty()) {
    s.owner = Owner::watchdog;
    // One write, within PIPE_BUF: the whole frame or nothing, never half
    // of one for the browser to misread.
    [[maybe_unused]] const ssize_t put = ::write(s.out, s.fallback.data(), s.fallback.size());
  }
  // The browser sees the end at once, though the process itself may linger
  // in the kernel until the driver lets go of the TPM.
  ::close(s.in);
  ::close(s.out);
  ::_exit(1);
}

void* watch(void*) {
  State& s = *state;
  const sigset_t set = watchedSignals();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    timespec wait{};
    const std::optional<Clock::time_point> deadline = s.deadline;
    if (deadline) {
      const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      wait.tv_sec = static_cast<time_t>(secs.count());
      wait.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
    }
    s.asleepWithoutDeadline = !deadline;
    lock.unlock();
    siginfo_t info;
    const int signal = ::sigtimedwait(&set, &info, deadline ? &wait : nullptr);
    lock.lock();
    s.asleepWithoutDeadline = false;
    if (signal > 0 && signal != kWake && !s.stop) {
      s.stop = true;
      [[maybe_unused]] const ssize_t put = ::write(s.stopWrite, "", 1);
    }
    if (s.deadline && Clock::now() >= *s.deadline) endLocked(s);
  }
}

}  // namespace

bool startWatchdog(int in, int out) {
  if (state != nullptr) return true;
  auto* s = new State;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    delete s;
    return false;
  }
  s->in = in;
  s->out = out;
  s->stopRead = pipe[0];
  s->stopWrite = pipe[1];
  const sigset_t set = watchedSignals();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  state = s;
  if (::pthread_create(&s->thread, nullptr, watch, nullptr) != 0) {
    state = nullptr;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(pipe[0]);
    ::close(pipe[1]);
    delete s;
    return false;
  }
  ::pthread_detach(s->thread);
  return true;
}

void requestBegins(std::string fallback) {
  if (state == nullptr) return;
  const std::lock_guard<std::mutex> lock(state->mutex);
  state->fallback = std::move(fallback);
  state->owner = Owner::none;
}

bool claimAnswer() {
  if (state == nullptr) return true;
  const std::lock_guard<std::mutex> lock(state->mutex);
  if (state->owner == Owner::watchdog) return false;
  state->owner = Owner::host;
  state->deadline.reset();
  return true;
}

int stopDescriptor() { return state == nullptr ? -1 : state->stopRead; }

bool stopRequested() {
  if (state == nullptr) return false;
  const std::lock_guard<std::mutex> lock(state->mutex);
  return state->stop;
}

void waitBegins(std::chrono::milliseconds limit) {
  if (state == nullptr) return;
  const std::lock_guard<std::mutex> lock(state->mutex);
  state->deadline = Clock::now() + limit + kWatchdogGrace;
  if (state->asleepWithoutDeadline) {
    state->asleepWithoutDeadline = false;
    ::pthread_kill(state->thread, kWake);
  }
}

void waitEnds() {
  if (state == nullptr) return;
  const std::lock_guard<std::mutex> lock(state->mutex);
  state->deadline.reset();
}

void endHost() {
  if (state == nullptr) {
    ::close(0);
    ::close(1);
    ::_exit(1);
  }
  state->mutex.lock();
  endLocked(*state);
}

}  // namespace qseal
