#include "keys/tpm_watchdog.h"

#include <signal.h>
#include <sys/socket.h>

#include <system_error>

namespace qseal {

Watchdog::~Watchdog() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool Watchdog::arm(const std::vector<int>& fds) {
  if (!thread_.joinable()) {
    // Every signal stays with the main thread, which takes the stop
    // signals only while it waits for input: the thread starts with all
    // blocked and keeps them so.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!thread_.joinable()) return false;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    fds_ = fds;
    armed_ = true;
    fired_ = false;
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }
  wake_.notify_one();
  return true;
}

bool Watchdog::disarm() {
  const std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
  return fired_;
}

void Watchdog::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (!armed_ || fired_) {
      wake_.wait(lock);
      continue;
    }
    const auto deadline = deadline_;
    if (wake_.wait_until(lock, deadline) != std::cv_status::timeout) continue;
    // Under the lock, and only while the same wait is still on: the
    // descriptors are still the TCTI's.
    if (armed_ && !fired_ && deadline_ == deadline && std::chrono::steady_clock::now() >= deadline_) {
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      fired_ = true;
    }
  }
}

}  // namespace qseal
