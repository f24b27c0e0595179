// A bound on a wait that the TCTI itself cannot bound: the swtpm and mssim
// TCTIs refuse any timeout, and ESAPI waits for their answer for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qseal {

class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit) : limit_(limit) {}
  // Ends the thread, if one was started.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Bounds the wait that follows: once the limit has passed with the wait
  // still on, every socket among `fds` is shut down, so that a read of it
  // ends at once and the link counts as broken. The descriptors must stay
  // open until disarm(). Starts the one thread at the first call; false
  // when no thread can be started (the wait then goes unbounded).
  bool arm(const std::vector<int>& fds);
  // Ends the wait; true when the limit passed and the sockets were shut down.
  bool disarm();

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  void run();

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool armed_ = false;
  bool fired_ = false;
  bool stop_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<int> fds_;
};

}  // namespace qseal
