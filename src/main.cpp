#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "attest_policy.h"
#include "caller.h"
#include "channel.h"
#include "helper.h"
#include "keys/tpm_key_service.h"
#include "keys/tpm_tcti.h"
#include "sandbox.h"
#include "store.h"
#include "watchdog.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// The descriptor the host's answers go to. No one reads the host's standard
// error, and a TCTI library or what it loads may print whatever the host
// asks (GLib's log handler writes warnings to fd 2, and debug lines to fd 1,
// which would break the frames): both go to /dev/null before anything can
// load a TCTI, and answers go to a copy of the first stdout. Closed standard
// descriptors are filled first, so that no file opened later takes their
// numbers. When /dev/null cannot be opened, everything stays as it was.
int claimStandardStreams() {
#if defined(__SANITIZE_ADDRESS__)
  // A sanitizer's report must still reach whoever runs a sanitized build.
  static const int report = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (report >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<long>(report)));
#endif
  int null;
  do null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  while (null >= 0 && null <= 2 && ::fcntl(null, F_SETFD, 0) == 0);
  if (null < 0) return 1;
  const int answers = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (answers < 0) {
    ::close(null);
    return 1;
  }
  ::dup2(null, 1);
  ::dup2(null, 2);
  ::close(null);
  return answers;
}

// A browser always hands the host pipes. Terminals on both sides mean that a
// person started it, who would otherwise wait for a frame no one sends: they
// get one line on what this is, and status 2. Only "--self-test" runs as ever.
bool startedByHand(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "--self-test") == 0 || std::strcmp(argv[i], "--sandbox-plan") == 0) return false;
  if (::isatty(0) != 1 || ::isatty(1) != 1) return false;
  static const char kUsage[] =
      "quorvel-seal is the native-messaging host of Quorvel Seal, started by a browser extension; "
      "quorvel-seal --self-test checks the TPM; see man quorvel-seal\n";
  [[maybe_unused]] const ssize_t written = ::write(1, kUsage, sizeof kUsage - 1);
  return true;
}

// The extension the browser started this host for; empty when none is named.
std::string callerName(int argc, char** argv) {
  const std::optional<qseal::Caller> caller = qseal::callerFromArguments(argc, argv);
  return caller ? caller->name : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (startedByHand(argc, argv)) return 2;
  // tpm2-tss writes ERROR lines (and more, as TSS2_LOG asks) to stderr, and
  // the host must write nothing there. Each TSS module reads the variable
  // once, at its first line, whichever call that is: so before any TSS
  // call at all, the mapping of a TCTI's library included.
  ::setenv("TSS2_LOG", "all+none", 1);
  // A browser that goes away closes the pipe the answers go to: the write
  // then fails and the channel ends, rather than the signal ending the host.
  ::signal(SIGPIPE, SIG_IGN);
  const int answers = claimStandardStreams();
  // Nothing here opens the TPM or touches the store: a browser may start one
  // host per message, and the first request decides what work is needed.
  // Everything the sandbox is planned from is read first, and the TCTI's
  // library mapped while no thread exists; every start of the TCTI then
  // happens inside the sandbox.
  const std::string tcti = qseal::tctiFromEnvironment();
  const std::string root = qseal::SealStore::defaultRoot();
  const std::string runtimeDir = qseal::runtimeDirFromEnvironment();
  const std::string cacheHome = qseal::cacheHomeFromEnvironment();
  qseal::AttestationPolicy policy = qseal::AttestationPolicy::fromMachine();
  qseal::SandboxInputs confinement = qseal::sandboxInputs(
      tcti, root, qseal::cacheFolder(cacheHome), qseal::runtimeFolder(runtimeDir));
  confinement.tctiLoads = qseal::tctiLibraryLoads(tcti);
  // For the installer's check: the route and what the sandbox makes of it.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--sandbox-plan") == 0) {
      const std::string text = qseal::describeSandbox(confinement);
      return ::write(answers, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    }
  qseal::mapTctiLibraries(tcti);
  qseal::Sandbox sandbox(qseal::planSandbox(confinement));
  sandbox.apply();
  auto store = std::make_shared<qseal::SealStore>(
      root,
      qseal::makeTpmKeyService(tcti, runtimeDir, cacheHome, sandbox.files(), qseal::answerLimitFromEnvironment()),
      sandbox.files(), callerName(argc, argv));
  const qseal::Helper helper{store, qseal::systemSeconds, std::move(policy), callerName(argc, argv)};
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "--self-test") == 0)
      return qseal::selfTest(helper, answers, qseal::answerLimitFromEnvironment(qseal::kSelfTestLimit));
  // Started inside the sandbox, so that it shares the sandbox's one domain.
  qseal::startWatchdog(0, answers);
  qseal::runChannel(helper, 0, answers);
  return 0;
}
