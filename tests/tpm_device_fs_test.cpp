// The device fixture's files against what the kernel's TPM character devices
// do for a TCTI (drivers/char/tpm/tpm-dev-common.c, tpm-dev.c): a test that
// passes on the fixture must be one that would pass on the driver, so its
// own behaviours are pinned here, reached from outside the namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include "keys/tpm_templates.h"
#include "support/device_tpm.h"
#include "support/esys_direct.h"

namespace qseal {
namespace {

using testing::DeviceNode;
using testing::DeviceTpm;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// TPM2_GetRandom(8): 12 bytes; its answer is 20 (header, size, 8 bytes).
const Bytes kGetRandom = {0x80, 0x01, 0, 0, 0, 0x0c, 0, 0, 0x01, 0x7b, 0, 0x08};
constexpr std::size_t kAnswerSize = 20;

struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

int openNode(const DeviceTpm& tpm, DeviceNode node, int flags = O_RDWR | O_NONBLOCK) {
  return open(tpm.path(node).c_str(), flags | O_CLOEXEC);
}

// -1 and errno on failure, as the call gave them.
ssize_t writeBytes(int fd, const Bytes& b) { return write(fd, b.data(), b.size()); }

short pollIn(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 ? p.revents : 0;
}

class TpmDeviceFsTest : public ::testing::Test {
 protected:
  void SetUp() override { QSEAL_REQUIRE_DEVICE_FIXTURE(); }
};

TEST_F(TpmDeviceFsTest, NodesAreOwnedAsUdevSetsThemAndAreNoCharacterDevices) {
  DeviceTpm tpm;
  struct Case {
    DeviceNode node;
    gid_t group;
  };
  for (const Case& c : {Case{DeviceNode::tpm0, 0}, Case{DeviceNode::tpmrm0, testing::tssGid()}}) {
    struct stat st{};
    ASSERT_EQ(stat(tpm.path(c.node).c_str(), &st), 0) << tpm.path(c.node);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, testing::tssUid());
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a limit the fixture's header names";
    EXPECT_EQ(st.st_rdev, 0u);
    // The driver has no ioctl (ENOTTY); a regular file answers FIONREAD itself.
    Fd f(openNode(tpm, c.node));
    int waiting = -1;
    EXPECT_EQ(ioctl(f.fd, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
  }
  // Outside the namespace, /dev is the machine's: no node, or a real one.
  for (const char* node : {"/dev/tpm0", "/dev/tpmrm0"}) {
    struct stat outside{};
    if (stat(node, &outside) == 0) {
      EXPECT_TRUE(S_ISCHR(outside.st_mode)) << node;
    }
  }
}

TEST_F(TpmDeviceFsTest, Tpm0IsOneOpenAtATimeAndTpmrm0AnyNumber) {
  DeviceTpm tpm;
  {
    Fd first(openNode(tpm, DeviceNode::tpm0));
    ASSERT_GE(first.fd, 0) << strerror(errno);
    errno = 0;
    EXPECT_LT(openNode(tpm, DeviceNode::tpm0), 0);
    EXPECT_EQ(errno, EBUSY);
  }
  // Let go of at close, before close() returns.
  Fd again(openNode(tpm, DeviceNode::tpm0));
  EXPECT_GE(again.fd, 0) << strerror(errno);

  Fd a(openNode(tpm, DeviceNode::tpmrm0)), b(openNode(tpm, DeviceNode::tpmrm0));
  EXPECT_GE(a.fd, 0);
  EXPECT_GE(b.fd, 0);
  tpm.refuseOpens(DeviceNode::tpmrm0);
  errno = 0;
  EXPECT_LT(openNode(tpm, DeviceNode::tpmrm0), 0);
  EXPECT_EQ(errno, EBUSY);
  Fd c(openNode(tpm, DeviceNode::tpmrm0));
  EXPECT_GE(c.fd, 0) << "one refusal was asked for";
}

// Writes the driver refuses, each with its errno.
TEST_F(TpmDeviceFsTest, WritesTheDriverRefuses) {
  DeviceTpm tpm;
  for (DeviceNode node : {DeviceNode::tpm0, DeviceNode::tpmrm0}) {
    Fd f(openNode(tpm, node));
    ASSERT_GE(f.fd, 0);
    Bytes shortHeader = {0x80, 0x01, 0, 0, 0};
    Bytes claimsMore = kGetRandom;
    claimsMore[5] = 0x20;  // says 32 bytes, has 12
    const struct {
      const char* name;
      Bytes bytes;
      int error;
    } cases[] = {{"under six bytes", shortHeader, EINVAL},
                 {"shorter than its header says", claimsMore, EINVAL},
                 {"over 4096 bytes", Bytes(4097, 0), E2BIG}};
    for (const auto& c : cases) {
      errno = 0;
      EXPECT_EQ(writeBytes(f.fd, c.bytes), -1) << c.name;
      EXPECT_EQ(errno, c.error) << c.name;
    }
    errno = 0;
    EXPECT_EQ(lseek(f.fd, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, ESPIPE);
    errno = 0;
    EXPECT_EQ(pwrite(f.fd, kGetRandom.data(), kGetRandom.size(), 0), -1);
    EXPECT_EQ(errno, ESPIPE);
    // A second command while an answer waits unread.
    ASSERT_EQ(writeBytes(f.fd, kGetRandom), 12);
    errno = 0;
    EXPECT_EQ(writeBytes(f.fd, kGetRandom), -1);
    EXPECT_EQ(errno, EBUSY);
  }
}

// An ESAPI context on one of the files, as another program opens it.
struct Esys {
  explicit Esys(const std::string& node) {
    if (Tss2_TctiLdr_Initialize(("device:" + node).c_str(), &tcti) != TSS2_RC_SUCCESS ||
        Esys_Initialize(&esys, tcti, nullptr) != TSS2_RC_SUCCESS)
      throw std::runtime_error("no ESAPI context on " + node);
  }
  ~Esys() {
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);
  }
  std::vector<TPM2_HANDLE> transients() {
    std::vector<TPM2_HANDLE> out;
    if (testing::transientObjects(esys, out) != TSS2_RC_SUCCESS) throw std::runtime_error("GetCapability");
    return out;
  }
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_CONTEXT* esys = nullptr;
};

// tpm0 is the bare TPM: what one open loaded is there for the next. Each
// tpmrm0 open sees only its own objects, and they go when it closes.
TEST_F(TpmDeviceFsTest, ObjectsStayOnTpm0AndBelongToOneTpmrm0Connection) {
  DeviceTpm tpm;
  const TPM2B_PUBLIC tmpl = parentTemplate();
  {
    Esys a(tpm.path(DeviceNode::tpmrm0)), b(tpm.path(DeviceNode::tpmrm0));
    ESYS_TR primary = ESYS_TR_NONE;
    ASSERT_EQ(testing::createOwnerPrimary(a.esys, tmpl, primary), TSS2_RC_SUCCESS);
    EXPECT_EQ(a.transients().size(), 1u);
    EXPECT_TRUE(b.transients().empty()) << "another connection's object";
  }
  ASSERT_TRUE(tpm.waitIdle());
  EXPECT_TRUE(Esys(tpm.path(DeviceNode::tpmrm0)).transients().empty()) << "flushed with its connection";

  TPM2_HANDLE loaded = 0;
  {
    Esys a(tpm.path(DeviceNode::tpm0));
    ESYS_TR primary = ESYS_TR_NONE;
    ASSERT_EQ(testing::createOwnerPrimary(a.esys, tmpl, primary), TSS2_RC_SUCCESS);
    ASSERT_EQ(a.transients().size(), 1u);
    loaded = a.transients()[0];
  }
  Esys again(tpm.path(DeviceNode::tpm0));
  ASSERT_EQ(again.transients(), std::vector<TPM2_HANDLE>{loaded}) << "a bare TPM keeps it";
  ESYS_TR handle = ESYS_TR_NONE;
  ASSERT_EQ(Esys_TR_FromTPMPublic(again.esys, loaded, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &handle),
            TSS2_RC_SUCCESS);
  EXPECT_EQ(Esys_FlushContext(again.esys, handle), TSS2_RC_SUCCESS);
}

// Partial reads keep the rest (Linux 4.20 on), or lose it (before); poll
// says readable exactly while some of an answer waits.
TEST_F(TpmDeviceFsTest, AnswersComeWholeOrInPartsAsTheDriverGivesThem) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "older driver: the rest dropped" : "partial reads");
    DeviceTpm tpm({.dropPartialReads = drop});
    for (DeviceNode node : {DeviceNode::tpm0, DeviceNode::tpmrm0}) {
      Fd f(openNode(tpm, node));
      ASSERT_GE(f.fd, 0);
      {
        pollfd p{f.fd, POLLIN | POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 0), 1);
        EXPECT_EQ(p.revents, POLLOUT) << "writable while no answer waits";
      }
      ASSERT_EQ(writeBytes(f.fd, kGetRandom), 12);
      EXPECT_EQ(pollIn(f.fd, 2000), POLLIN);
      std::uint8_t buf[64];
      ASSERT_EQ(read(f.fd, buf, 10), 10);
      EXPECT_EQ(buf[5], kAnswerSize);
      if (drop) {
        EXPECT_EQ(pollIn(f.fd, 0), 0);
        EXPECT_EQ(read(f.fd, buf, sizeof buf), 0);
      } else {
        EXPECT_EQ(pollIn(f.fd, 0), POLLIN);
        EXPECT_EQ(read(f.fd, buf, sizeof buf), static_cast<ssize_t>(kAnswerSize - 10));
        EXPECT_EQ(read(f.fd, buf, sizeof buf), 0);
      }
      // The next command's answer, whole.
      ASSERT_EQ(writeBytes(f.fd, kGetRandom), 12);
      EXPECT_EQ(pollIn(f.fd, 2000), POLLIN);
      EXPECT_EQ(read(f.fd, buf, sizeof buf), static_cast<ssize_t>(kAnswerSize));
    }
  }
}

TEST_F(TpmDeviceFsTest, ReadFaultsFailOneReadEach) {
  DeviceTpm tpm;
  Fd f(openNode(tpm, DeviceNode::tpmrm0));
  ASSERT_GE(f.fd, 0);
  std::uint8_t buf[64];
  for (int error : {EIO, ETIME}) {
    tpm.failReads(error);
    ASSERT_EQ(writeBytes(f.fd, kGetRandom), 12);
    errno = 0;
    EXPECT_EQ(read(f.fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, error);
    EXPECT_EQ(read(f.fd, buf, sizeof buf), 0) << "the answer is lost";
  }
  ASSERT_EQ(writeBytes(f.fd, kGetRandom), 12);
  EXPECT_EQ(read(f.fd, buf, sizeof buf), static_cast<ssize_t>(kAnswerSize));
}

// What the host's bound meets on hardware: a write with O_NONBLOCK returns at
// once, and then poll waits while the TPM does, whatever its timeout, and a
// handled signal does not end that wait.
TEST_F(TpmDeviceFsTest, StalledTpmHoldsPollPastItsTimeoutAndPastSignals) {
  DeviceTpm tpm;
  for (DeviceNode node : {DeviceNode::tpm0, DeviceNode::tpmrm0}) {
    Fd f(openNode(tpm, node));
    ASSERT_GE(f.fd, 0);
    tpm.stall();
    const auto start = Clock::now();
    ASSERT_EQ(writeBytes(f.fd, kGetRandom), 12);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "answered at once";
    struct sigaction handled {};
    handled.sa_handler = [](int) {};
    struct sigaction old {};
    sigaction(SIGUSR1, &handled, &old);
    std::atomic<bool> returned{false};
    std::promise<pthread_t> self;
    auto polled = std::async(std::launch::async, [&] {
      self.set_value(pthread_self());
      const short r = pollIn(f.fd, 100);
      returned = true;
      return r;
    });
    const pthread_t poller = self.get_future().get();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(returned) << "poll's own 100 ms timeout does not end the wait";
    pthread_kill(poller, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned) << "nor does a handled signal";
    tpm.resume();
    EXPECT_EQ(polled.get(), POLLIN);
    sigaction(SIGUSR1, &old, nullptr);
    std::uint8_t buf[64];
    EXPECT_EQ(read(f.fd, buf, sizeof buf), static_cast<ssize_t>(kAnswerSize));
  }
}

// Without O_NONBLOCK the command runs inside the write, as the driver's
// blocking write transmits before it returns.
TEST_F(TpmDeviceFsTest, StalledTpmHoldsABlockingWrite) {
  DeviceTpm tpm;
  Fd f(openNode(tpm, DeviceNode::tpm0, O_RDWR));
  ASSERT_GE(f.fd, 0);
  tpm.stall();
  auto written = std::async(std::launch::async, [&] { return writeBytes(f.fd, kGetRandom); });
  EXPECT_EQ(written.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  tpm.resume();
  EXPECT_EQ(written.get(), 12);
  std::uint8_t buf[64];
  EXPECT_EQ(read(f.fd, buf, sizeof buf), static_cast<ssize_t>(kAnswerSize));
}

// Nor does SIGKILL: a process whose wait the driver holds ends only once
// the TPM answers, as one in D state does.
TEST_F(TpmDeviceFsTest, StalledTpmHoldsEvenAKilledProcess) {
  DeviceTpm tpm;
  Fd f(openNode(tpm, DeviceNode::tpmrm0));
  ASSERT_GE(f.fd, 0);
  tpm.stall();
  ASSERT_EQ(writeBytes(f.fd, kGetRandom), 12);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pollfd p{f.fd, POLLIN, 0};
    poll(&p, 1, -1);
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(child, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "killed, yet still waiting on the TPM";
  tpm.resume();
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace qseal
