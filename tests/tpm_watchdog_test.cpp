// The watchdog that bounds a wait the TCTI cannot bound: it cuts the
// sockets it was given once the wait outlives its limit, and only then.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "keys/tpm_watchdog.h"

namespace qseal {
namespace {

using namespace std::chrono;

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  int fd[2] = {-1, -1};
};

TEST(WatchdogTest, CutsTheSocketsOfAWaitThatOutlivesItsLimitAndNoOther) {
  constexpr milliseconds kLimit{300};
  struct Case {
    const char* name;
    milliseconds answerAfter;  // when the peer answers; negative: never
    bool cut;
  };
  const std::vector<Case> cases = {
      {"answer at once", milliseconds(0), false},
      {"answer within the limit", milliseconds(100), false},
      {"no answer", milliseconds(-1), true},
  };
  Watchdog watchdog(kLimit);
  for (int pass = 0; pass < 2; ++pass) {  // the one thread serves wait after wait
    for (const Case& c : cases) {
      SocketPair pair;
      ASSERT_TRUE(watchdog.arm({pair.fd[0]})) << c.name;
      const auto t0 = steady_clock::now();
      if (c.answerAfter.count() >= 0) {
        std::this_thread::sleep_for(c.answerAfter);
        ASSERT_EQ(::write(pair.fd[1], "a", 1), 1);
      }
      char byte = 0;
      const ssize_t got = ::read(pair.fd[0], &byte, 1);
      const auto waited = steady_clock::now() - t0;
      EXPECT_EQ(watchdog.disarm(), c.cut) << c.name;
      EXPECT_EQ(got, c.cut ? 0 : 1) << c.name;
      if (c.cut) {
        EXPECT_GE(waited, kLimit) << c.name;
        EXPECT_LT(waited, kLimit + seconds(5)) << c.name;
      }
      // A wait that ended in time leaves the link as it was, after the limit too.
      std::this_thread::sleep_for(c.cut ? milliseconds(0) : kLimit + milliseconds(100));
      if (!c.cut) {
        EXPECT_EQ(::write(pair.fd[0], "b", 1), 1) << c.name;
        EXPECT_EQ(::read(pair.fd[1], &byte, 1), 1) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace qseal
