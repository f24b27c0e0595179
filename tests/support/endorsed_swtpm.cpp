/*
 * Builds a local CA and provisioned TPM state with the swtpm tools, then runs each TPM on a
 * private copy of that state. The constructor asks provision() for the directory of the wanted
 * kind, copies its files and starts swtpm on them. Both kinds share one CA directory, which is
 * where caRoot and caIssuer point, so those files exist only after a provisioning has run.
 */
#include "support/endorsed_swtpm.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "support/daemon.h"

namespace qseal::testing {
namespace {

struct Provisioned {
  TempDir dir;
  bool made[2] = {false, false};
};

Provisioned& provisioned() {
  static Provisioned p;
  return p;
}

std::string stateDir(EndorsedSwtpm::Provision provision) {
  return provisioned().dir / (provision == EndorsedSwtpm::Provision::certified ? "certified" : "uncertified");
}

// Blocks until the child ends. An exit gives its status, a signal gives 128 plus its number
// (SIGKILL, 9, gives 137), and -1 means that the wait failed.
int run(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& log) {
  const pid_t pid = spawnDaemon(argv, log, env);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The local CA and the provisioned state, made once.
const std::string& provision(EndorsedSwtpm::Provision kind) {
  static std::mutex lock;
  // Held through the whole setup, so a second thread asking for the same kind waits and then finds
  // it made, instead of running swtpm_setup on the same directory.
  const std::lock_guard<std::mutex> guard(lock);
  Provisioned& p = provisioned();
  static std::string dirs[2];
  const int i = kind == EndorsedSwtpm::Provision::certified ? 0 : 1;
  if (p.made[i]) return dirs[i];
  const std::string ca = p.dir / "ca";
  std::filesystem::create_directories(ca + "/state");
  writeText(ca + "/localca.conf", "statedir = " + ca + "/state\nsigningkey = " + ca +
                                      "/state/signkey.pem\nissuercert = " + ca + "/state/issuercert.pem\ncertserial = " +
                                      ca + "/state/certserial\n");
  writeText(ca + "/localca.options", "--platform-manufacturer Test\n--platform-version 2.1\n--platform-model swtpm-test\n");
  writeText(ca + "/setup.conf", "create_certs_tool = " + findOnPath("swtpm_localca") + "\ncreate_certs_tool_config = " +
                                    ca + "/localca.conf\ncreate_certs_tool_options = " + ca +
                                    "/localca.options\nactive_pcr_banks = sha256\n");
  const std::string state = stateDir(kind);
  std::filesystem::create_directories(state);
  std::vector<std::string> argv = {findOnPath("swtpm_setup"), "--tpm2", "--tpmstate", state, "--config",
                                   ca + "/setup.conf", "--logfile", state + ".log"};
  if (kind == EndorsedSwtpm::Provision::certified) {
    argv.push_back("--create-ek-cert");
    argv.push_back("--create-platform-cert");
  } else {
    argv.push_back("--createek");
  }
  // swtpm_setup looks for its own configuration in the home too.
  if (run(argv, {{"XDG_CONFIG_HOME", p.dir / "config"}, {"HOME", p.dir.path()}}, state + ".out") != 0)
    throw std::runtime_error("swtpm_setup failed: see " + state + ".log");
  // Set only after swtpm_setup has succeeded: a failed run throws above and leaves the kind to be
  // tried again by the next caller.
  p.made[i] = true;
  dirs[i] = state;
  return dirs[i];
}

}  // namespace

bool endorsedSwtpmInstalled() {
  return swtpmInstalled() && !findOnPath("swtpm_setup").empty() && !findOnPath("swtpm_localca").empty();
}

// tcti_ is built from dir_, which works because the class declares dir_ before it; members are
// initialised in declaration order.
EndorsedSwtpm::EndorsedSwtpm(Provision provision_) : tcti_("swtpm:path=" + dir_.path() + "/s") {
  const std::string from = provision(provision_);
  // Working on a copy keeps what one TPM writes to its state out of the other TPMs and of the
  // provisioned original.
  for (const auto& entry : std::filesystem::directory_iterator(from))
    if (entry.is_regular_file()) std::filesystem::copy_file(entry.path(), dir_ / entry.path().filename().string());
  start();
}

EndorsedSwtpm::~EndorsedSwtpm() { stopDaemon(pid_); }

std::string EndorsedSwtpm::caRoot() { return provisioned().dir / "ca/state/swtpm-localca-rootca-cert.pem"; }
std::string EndorsedSwtpm::caIssuer() { return provisioned().dir / "ca/state/issuercert.pem"; }

void EndorsedSwtpm::kill() { killSwtpm(pid_); }

void EndorsedSwtpm::start() {
  // Starting over a live pid would overwrite it, and the destructor could then no longer stop that
  // process.
  if (pid_ > 0) throw std::logic_error("swtpm already running");
  pid_ = startSwtpm(findOnPath("swtpm"), dir_.path());
}

// argv[0] is a bare program name, looked up on the PATH here; -1 also stands for a program that is
// not installed. The output is appended to tools.log in this TPM's directory.
int EndorsedSwtpm::tool(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = argv;
  full[0] = findOnPath(argv[0]);
  if (full[0].empty()) return -1;
  return run(full, {{"TPM2TOOLS_TCTI", tcti_}}, dir_ / "tools.log");
}

}  // namespace qseal::testing
