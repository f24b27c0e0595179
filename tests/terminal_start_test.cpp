// The real host started with a pseudo-terminal on its standard input, its
// standard output, or both: only both at once, without "--self-test", is a
// person at a terminal, who gets one line and status 2; a pipe or file on
// either side is a browser's channel as ever.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

enum class Side { terminal, pipe, empty };

struct Started {
  int status = -1;           // exit status, or 128 + signal, or -1 when it had to be killed
  std::string onTerminal;    // what the host wrote to the terminal, its \r\n made \n
  std::string onPipe;        // what it wrote to its standard output when that was a pipe
};

// Drains fd into out until it ends (EOF, or EIO of a terminal whose other side closed).
void drain(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

Started start(Side in, Side out, const std::vector<std::string>& args, const std::string& store) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(in == Side::terminal ? slave : null, 0);
    ::dup2(out == Side::terminal ? slave : out == Side::pipe ? pipeFds[1] : null, 1);
    ::dup2(null, 2);
    ::close(master);
    ::close(slave);
    ::close(null);
    ::setenv("QUORVEL_SEAL_HOME", store.c_str(), 1);
    // No TPM here, so that a self-test ends at once with "no".
    ::setenv("QUORVEL_SEAL_TCTI", "device:/nonexistent/tpmrm0", 1);
    std::vector<char*> argv{const_cast<char*>(QSEAL_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(QSEAL_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(pipeFds[1]);
  // A host reading the terminal gets its end of input from the terminal's own end-of-file character.
  if (in == Side::terminal) {
    const char eof = '\x04';
    [[maybe_unused]] const ssize_t n = ::write(master, &eof, 1);
  }
  Started result;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  drain(pipeFds[0], result.onPipe);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string raw;
  drain(master, raw);
  for (char c : raw)
    if (c != '\r') result.onTerminal += c;
  ::close(pipeFds[0]);
  ::close(master);
  return result;
}

struct Case {
  const char* name;
  Side in;
  Side out;
  std::vector<std::string> args;
  bool usage;  // the one line and status 2, instead of the channel or the self-test
  int status;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TerminalStart : public ::testing::TestWithParam<Case> {};

TEST_P(TerminalStart, OnlyTerminalsOnBothSidesGetTheUsageLine) {
  const Case& c = GetParam();
  qseal::testing::TempDir store;
  const Started run = start(c.in, c.out, c.args, store.path());
  ASSERT_EQ(run.status, c.status) << "terminal: " << run.onTerminal << "\npipe: " << run.onPipe;
  const std::string& written = c.out == Side::terminal ? run.onTerminal : run.onPipe;
  if (c.usage) {
    // One line, naming what runs it, the self-test and the manual page.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
    EXPECT_NE(written.find("native-messaging host"), std::string::npos) << written;
    EXPECT_NE(written.find("--self-test"), std::string::npos) << written;
    EXPECT_NE(written.find("man quorvel-seal"), std::string::npos) << written;
  } else {
    EXPECT_EQ(written.find("--self-test"), std::string::npos) << written;
  }
}

// Empty input ends the channel at once with nothing written; the self-test
// without a TPM prints its line and exits 1.
INSTANTIATE_TEST_SUITE_P(
    Sides, TerminalStart,
    ::testing::Values(
        Case{"BothTerminals", Side::terminal, Side::terminal, {}, true, 2},
        Case{"BothTerminalsWithOtherArguments", Side::terminal, Side::terminal, {"--help", "chrome-extension://x/"}, true, 2},
        Case{"BothTerminalsSelfTest", Side::terminal, Side::terminal, {"--self-test"}, false, 1},
        Case{"TerminalInPipeOut", Side::terminal, Side::pipe, {}, false, 0},
        Case{"EmptyInTerminalOut", Side::empty, Side::terminal, {}, false, 0},
        Case{"EmptyInPipeOut", Side::empty, Side::pipe, {}, false, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TerminalStart, SelfTestOnTerminalsPrintsItsLineAsEver) {
  qseal::testing::TempDir store;
  const Started run = start(Side::terminal, Side::terminal, {"--self-test"}, store.path());
  EXPECT_EQ(run.onTerminal, "Quorvel Seal 1 - chip (Secure Enclave): no\n");
}

TEST(TerminalStart, ChannelOnATerminalInputStillAnswersNothingAndEnds) {
  qseal::testing::TempDir store;
  const Started run = start(Side::terminal, Side::pipe, {}, store.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.onPipe, "");
  EXPECT_EQ(run.onTerminal, "");
}

}  // namespace
