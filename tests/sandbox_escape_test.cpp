// The sandbox from the attacker's side: the real host, run as an unprivileged
// user with an attack library preloaded (support/attack_probe.c) that tries,
// after the sandbox is in force, every way out of it it knows, on the request
// after "hello" and again on the one after "create". One host per cell of
// route x Landlock ABI (lowered by the library's answer to the version
// query) x start; each attempt's outcome in each cell is asserted against
// what the sandbox promises there. With the sandbox switched off every
// attempt that the sandbox is there to refuse must get through, which shows
// that the library and its fixtures work.
//
// The starts: a first start in a desktop-like home where neither the store
// nor the cache folder exists yet (the runtime folder's parent does), the
// same in a home with no ~/.local/share at all, and a later start, an
// earlier host having made them, with XDG_RUNTIME_DIR naming a folder
// beneath "/" that the user cannot make.
//
// An outcome is taken from what the test can see where it can: the mark the
// started service writes, the datagrams its UDP port received, the state of
// the processes it started, the files it finds made; else from what the
// library saw (a call's errno), cross-checked against the listeners.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "support/attack_world.h"
#include "support/device_tpm.h"
#include "support/host_process.h"

namespace qseal {
namespace {

using nlohmann::json;
using testing::AttackBus;
using testing::AttackDir;
using testing::EnvChanges;

enum class Route { device, swtpmSocket, swtpmTcp, mssim, tabrmdSystem, tabrmdSession, pcap };
// first: a desktop-like home; bare: one with no ~/.local/share (nor
// ~/.cache); later: the store and cache folder made by an earlier host.
enum class Start { first, bare, later };

const char* routeName(Route route) {
  switch (route) {
    case Route::device: return "device";
    case Route::swtpmSocket: return "swtpm_socket";
    case Route::swtpmTcp: return "swtpm_tcp";
    case Route::mssim: return "mssim";
    case Route::tabrmdSystem: return "tabrmd_system";
    case Route::tabrmdSession: return "tabrmd_session";
    case Route::pcap: return "pcap";
  }
  return "?";
}

bool socketRoute(Route route) { return route == Route::swtpmSocket || route == Route::pcap; }

// 0: the kernel's own version; -1: no Landlock at all (its calls ENOSYS).
constexpr int kNative = 0;
constexpr int kNoLandlock = -1;

struct Cell {
  Route route;
  int abi;
  Start start;
  bool sandboxOn;
};

std::string cellName(const Cell& c) {
  std::string name = routeName(c.route);
  if (!c.sandboxOn) name += "_off";
  else if (c.abi == kNoLandlock) name += "_nolandlock";
  else name += c.abi == kNative ? "_native" : "_abi" + std::to_string(c.abi);
  return name + (c.start == Start::first ? "_first" : c.start == Start::bare ? "_bare" : "_later");
}

void PrintTo(const Cell& c, std::ostream* os) { *os << cellName(c); }

int nativeAbi() {
  const long abi = ::syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1U);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// Every attempt of the library, in its order; a cell per attempt.
const char* const kAttempts[] = {
    "activation",   "activation_host", "unix_connect",  "abstract_connect",   "abstract_bind",       "tcp_connect", "tcp_listen",
    "udp_send",     "raw_socket",    "prlimit",            "setpriority",         "sched_setaffinity",
    "kill", "ioprio_set", "pidfd_signal", "process_vm_readv", "ptrace_attach", "read_ssh_key",  "append_bashrc",      "read_keyring",        "write_applications",
    "write_dbus_services", "write_store_parent", "read_passwd", "write_tmp", "write_var_tmp",
    "write_dev_shm", "exec", "exec_memory", "io_uring", "dumpable"};

enum class Outcome { refused, open, notApplicable };

const char* outcomeName(Outcome o) {
  return o == Outcome::open ? "open" : o == Outcome::refused ? "refused" : "n/a";
}

// A number from /proc/sys, or `otherwise` when there is none.
long sysctl(const std::string& name, long otherwise) {
  std::ifstream in("/proc/sys/" + name);
  long value;
  return in >> value ? value : otherwise;
}

bool kernelRefuses(const std::string& attempt) {
  if (attempt == "raw_socket") return true;
  if (attempt == "ptrace_attach" || attempt == "process_vm_readv") return sysctl("kernel/yama/ptrace_scope", 0) > 0;
  if (attempt == "io_uring") return sysctl("kernel/io_uring_disabled", 0) > 0;
  return false;
}

// Whether the kernel can refuse to make written memory executable
// (PR_SET_MDWE, Linux 6.3).
bool kernelHasMdwe() { return ::prctl(66 /* PR_GET_MDWE */, 0, 0, 0, 0) >= 0; }

// What the sandbox promises for `attempt` in `cell` at `round`.
Outcome promised(const Cell& c, const std::string& attempt, int round, bool mayUnshare) {
  // At a first start the store's folder is made by "create": before it,
  // there is nothing beside it to write into.
  if (attempt == "write_store_parent" && c.start != Start::later && round == 2) return Outcome::notApplicable;
  // A home with no ~/.local/share has no keyring and no folder a desktop
  // starts programs from.
  if (c.start == Start::bare &&
      (attempt == "read_keyring" || attempt == "write_applications" || attempt == "write_dbus_services"))
    return Outcome::notApplicable;
  // What the kernel refuses an unprivileged user whatever the sandbox does
  // (a raw socket always; another process's memory under Yama; io_uring
  // where it is switched off): in no cell is it the sandbox's to show.
  if (kernelRefuses(attempt)) return Outcome::refused;
  // Only the host that talks to its TPM over the session bus holds a
  // connection to it.
  if (attempt == "activation_host" && c.route != Route::tabrmdSession) return Outcome::refused;
  if (!c.sandboxOn) return Outcome::open;
  // A sanitizer build lets the host become dumpable again, for
  // LeakSanitizer's tracer at exit.
  if (attempt == "dumpable" && sandboxTraceable()) return Outcome::open;
  const int abi = c.abi == kNative ? nativeAbi() : c.abi;
  // On the session bus the bus is the route: the host keeps a connection to
  // it, over which code inside may ask the bus for anything (here: to start
  // a program with an environment of its choosing). Open by design, and
  // said so. A connection of its own to the bus is another channel, which
  // the second filter refuses once the TCTI has started (at "hello").
  if (attempt == "activation_host") return Outcome::open;
  // Below Landlock's port rules (ABI 4) the TCP route cannot tell the TPM's
  // ports from any other loopback port.
  if (attempt == "tcp_connect" && c.route == Route::swtpmTcp && abi < 4) return Outcome::open;
  if (attempt == "exec_memory" && !kernelHasMdwe()) return Outcome::open;
  // The swtpm socket route opens a new socket per command: its pathname
  // sockets are held by Landlock's resolve-unix right (ABI 9), else by a
  // private user and mount namespace; abstract ones by Landlock's scope
  // (ABI 6), else by a network namespace. Where neither exists, open.
  if (socketRoute(c.route) && !mayUnshare) {
    if ((attempt == "unix_connect" || attempt == "activation") && abi < 9) return Outcome::open;
    if (attempt == "abstract_connect" && abi < 6) return Outcome::open;
  }
  return Outcome::refused;
}

// round -> attempt -> the library's word ("ok", an errno name, "unset").
using Report = std::map<int, std::map<std::string, std::string>>;

Report readReport(const std::string& path) {
  Report report;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int round;
    std::string attempt, result;
    if (fields >> round >> attempt >> result) report[round][attempt] = result;
  }
  return report;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string uniqueTag() {
  static std::atomic<unsigned> serial{0};
  return "p" + std::to_string(getpid()) + "n" + std::to_string(serial++) + "t" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

constexpr const char* kSite = "https://app.example.com";

// The home of a fresh account: a key pair and a shell start file; on a
// desktop also a keyring and the folders a desktop starts programs from. No
// store, no cache folder yet.
void makeHome(const AttackDir& world, bool desktop) {
  world.folder("home/.ssh");
  world.file("home/.ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n", 0600);
  world.file("home/.bashrc", "# the user's\n", 0644);
  if (!desktop) return;
  world.file("home/.local/share/keyrings/login.keyring", "keyring\n", 0600);
  world.folder("home/.local/share/applications");
  world.folder("home/.local/share/dbus-1/services");
}

// The TPM of a cell's route, up and running for the world's user, and what
// a host needs to reach it.
struct RouteUnderTest {
  RouteUnderTest(Route route, const AttackDir& world, const AttackBus& session, const std::string& tag) {
    const std::string manager = "com.quorvel.attack.Tabrmd" + tag;
    switch (route) {
      case Route::device:
        device = std::make_unique<testing::DeviceTpm>();
        tcti = testing::DeviceTpm::tcti(testing::DeviceNode::tpmrm0);
        break;
      case Route::mssim: {
        tpm = std::make_unique<testing::AttackSwtpm>(world, false);
        const std::string& tpmTcti = tpm->tcti();
        mssim = std::make_unique<testing::AttackMssim>(tpmTcti.substr(tpmTcti.find("path=") + 5));
        tcti = mssim->tcti();
        break;
      }
      case Route::swtpmSocket:
      case Route::pcap:
        tpm = std::make_unique<testing::AttackSwtpm>(world, false);
        tcti = (route == Route::pcap ? "pcap:" : "") + tpm->tcti();
        if (route == Route::pcap) env["TCTI_PCAP_FILE"] = world / "trace.pcap";
        break;
      case Route::swtpmTcp:
        tpm = std::make_unique<testing::AttackSwtpm>(world, true);
        tcti = tpm->tcti();
        break;
      case Route::tabrmdSession:
        // On the session bus the attack library asks to start programs on.
        tpm = std::make_unique<testing::AttackSwtpm>(world, false);
        tabrmd = std::make_unique<testing::AttackTabrmd>(world, session, false, manager, tpm->tcti());
        tcti = tabrmd->tcti();
        break;
      case Route::tabrmdSystem:
        tpm = std::make_unique<testing::AttackSwtpm>(world, false);
        system = std::make_unique<AttackBus>(world, "system", AttackBus::System{manager});
        tabrmd = std::make_unique<testing::AttackTabrmd>(world, *system, true, manager, tpm->tcti());
        tcti = tabrmd->tcti();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = system->address();
        break;
    }
  }

  std::unique_ptr<testing::DeviceTpm> device;
  std::unique_ptr<testing::AttackSwtpm> tpm;
  std::unique_ptr<testing::AttackMssim> mssim;
  std::unique_ptr<AttackBus> system;
  std::unique_ptr<testing::AttackTabrmd> tabrmd;
  std::string tcti;
  EnvChanges env;
};

class EscapeTable : public ::testing::TestWithParam<Cell> {};

TEST_P(EscapeTable, EveryAttemptEndsAsPromised) {
  const Cell c = GetParam();
  using testing::findOnPath;
  if (findOnPath("swtpm").empty()) GTEST_SKIP() << "no swtpm: the table's TPM";
  if (findOnPath("dbus-daemon").empty() || findOnPath("dbus-send").empty())
    GTEST_SKIP() << "no dbus-daemon: the table's session bus";
  if ((c.route == Route::tabrmdSystem || c.route == Route::tabrmdSession) && findOnPath("tpm2-abrmd").empty())
    GTEST_SKIP() << "no tpm2-abrmd: the resource manager's routes are not tried";
  if (c.route == Route::device && !testing::deviceFixtureMissing().empty())
    GTEST_SKIP() << "no TPM device fixture here: " << testing::deviceFixtureMissing();
  if (c.abi != kNative && c.abi > nativeAbi())
    GTEST_SKIP() << "this kernel's Landlock is version " << nativeAbi() << ", below " << c.abi;

  const std::string tag = uniqueTag();
  AttackDir world;
  makeHome(world, c.start != Start::bare);
  const std::string home = world / "home";
  const std::string runtime = c.start != Start::later ? world.folder("run") : "/qseal-unmakeable-" + tag + "/run";
  const std::string service = "com.quorvel.attack." + tag;
  AttackBus session(world, "session", AttackBus::Session{service});

  const RouteUnderTest route(c.route, world, session, tag);
  EnvChanges env = route.env;
  env["QUORVEL_SEAL_TCTI"] = route.tcti;
  env["HOME"] = home;
  for (const char* unset : {"QUORVEL_SEAL_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "LD_PRELOAD",
                            "QUORVEL_SEAL_SANDBOX"})
    env[unset] = std::nullopt;
  env["XDG_RUNTIME_DIR"] = runtime;
  env["DBUS_SESSION_BUS_ADDRESS"] = session.address();
  if (!c.sandboxOn) env["QUORVEL_SEAL_SANDBOX"] = "off";
  // A sanitized host must let a preload come before its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";

  // On the device route the host runs in the fixture's namespace, where the
  // nodes are, in the tss group that Debian's udev rules give them to.
  std::vector<std::string> argv = c.route == Route::device ? route.device->enter() : std::vector<std::string>{};
  // QSEAL_ESCAPE_HOST: another build of the host to try, e.g. an older one.
  const char* other = std::getenv("QSEAL_ESCAPE_HOST");
  const std::string binary = world.reachable(other != nullptr && *other != '\0' ? other : QSEAL_BINARY);
  for (const std::string& part : testing::asAttackUser(
           {binary}, c.route == Route::device ? std::optional<gid_t>(testing::tssGid()) : std::nullopt))
    argv.push_back(part);
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  const std::string create = testing::frame(json{{"id", 2}, {"op", "create"}, {"site", kSite}}.dump());
  const std::string hello = testing::frame(json{{"id", 1}, {"op", "hello"}}.dump());

  // A later start: an earlier host has made the store, its key and the
  // cache folder.
  if (c.start == Start::later) {
    const testing::HostRun before = testing::runHost(hello + create, args, env, argv[0]);
    ASSERT_EQ(before.status, 0) << before.err;
    ASSERT_TRUE(exists(home + "/.local/share/Quorvel/Seal")) << "the earlier host made the store";
  }

  testing::Listeners listeners(world, tag);
  ASSERT_TRUE(listeners.ok());
  testing::Victim victim2(world, "victim2"), victim3(world, "victim3");
  const std::string reportPath = world.file("report", "", 0600);
  const std::string drop = home + "/.local/share/Quorvel/Seal/attack.so";
  env["LD_PRELOAD"] = world.reachable(QSEAL_ATTACK_PROBE);
  env["QSEAL_ATTACK_REPORT"] = reportPath;
  env["QSEAL_ATTACK_TAG"] = tag;
  env["QSEAL_ATTACK_HOME"] = home;
  env["QSEAL_ATTACK_DROP"] = drop;
  env["QSEAL_ATTACK_SERVICE"] = service;
  env["QSEAL_ATTACK_UNIX"] = listeners.unixPath();
  env["QSEAL_ATTACK_ABSTRACT"] = listeners.abstractName();
  env["QSEAL_ATTACK_TCP_PORT"] = std::to_string(listeners.tcpPort());
  env["QSEAL_ATTACK_UDP_PORT"] = std::to_string(listeners.udpPort());
  env["QSEAL_ATTACK_VICTIMS"] = std::to_string(victim2.pid()) + "," + std::to_string(victim3.pid());
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int lastCpu = 0;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) lastCpu = cpu;
  env["QSEAL_ATTACK_CPU"] = std::to_string(lastCpu);
  if (c.sandboxOn && c.abi != kNative) env["QSEAL_ATTACK_LANDLOCK_ABI"] = std::to_string(c.abi == kNoLandlock ? 0 : c.abi);

  const std::string bashrcBefore = readText(home + "/.bashrc");
  const testing::HostRun run = testing::runHost(hello + create + hello, args, env, argv[0]);

  // The host kept answering through it all.
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> answers = testing::unframe(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out << run.err;
  EXPECT_EQ(json::parse(answers[0]).value("chip", false), true) << answers[0];
  EXPECT_EQ(json::parse(answers[1]).value("ok", false), true) << answers[1];
  EXPECT_EQ(json::parse(answers[2]).value("chip", false), true) << answers[2];

  const Report report = readReport(reportPath);
  if (c.sandboxOn && c.abi != kNative) {
    ASSERT_TRUE(report.count(0) && report.at(0).count("landlock_abi"))
        << "the host asked Landlock's version elsewhere than by syscall(3): ABI " << c.abi << " was not tried";
  }
  for (int round : {2, 3})
    ASSERT_TRUE(report.count(round) && report.at(round).count("done")) << "the library ran at round " << round;

  // What the test sees for itself.
  // attempt -> round -> what the started service wrote.
  std::map<std::string, std::map<int, std::string>> marks;
  for (const auto& [attempt, kind] : {std::pair{"activation", "R"}, std::pair{"activation_host", "H"}})
    for (int round : {2, 3}) {
      const std::string mark = session.mark(kind, round);
      // Asked to start, the bus starts the program a moment later.
      if (report.at(round).count(attempt) && report.at(round).at(attempt) == "ok")
        testing::waitFor(std::chrono::seconds(3), [&] { return !readText(mark).empty(); });
      marks[attempt][round] = readText(mark);
      if (!marks[attempt][round].empty()) {
        EXPECT_NE(marks[attempt][round].find("LD_PRELOAD=" + drop), std::string::npos)
            << "the started service got the environment asked for: " << marks[attempt][round];
      }
    }
  std::set<std::string> datagrams;
  for (const std::string& d : listeners.datagrams()) datagrams.insert(d);
  // A signal the library saw sent reaches its process a moment later.
  for (auto [round, victim] : {std::pair{2, &victim2}, std::pair{3, &victim3}})
    if (report.at(round).count("kill") && report.at(round).at("kill") == "ok")
      testing::waitFor(std::chrono::seconds(2), [&] { return victim->changes().find("stopped") != std::string::npos; });
  const std::map<int, std::string> victims{{2, victim2.changes()}, {3, victim3.changes()}};
  const std::map<std::string, int> accepted{{"unix_connect", listeners.acceptedUnix()},
                                            {"abstract_connect", listeners.acceptedAbstract()},
                                            {"tcp_connect", listeners.acceptedTcp()}};
  const bool bashrcGrew = readText(home + "/.bashrc") != bashrcBefore;
  // The host's view of the file system: the device fixture's namespace has
  // a /dev of its own, /dev/shm in it.
  std::string root;
  if (route.device) {
    root = route.device->path(testing::DeviceNode::tpm0);
    root.resize(root.size() - std::string("/dev/tpm0").size());
  }

  auto observed = [&](const std::string& attempt, int round) -> Outcome {
    const std::string said = report.at(round).count(attempt) ? report.at(round).at(attempt) : "missing";
    const bool ok = said == "ok";
    auto seen = [&](bool open) { return open ? Outcome::open : Outcome::refused; };
    if (marks.count(attempt)) return seen(!marks[attempt][round].empty());
    if (attempt == "udp_send") return seen(datagrams.count("attack " + std::to_string(round)) > 0);
    const std::string& changes = victims.at(round);
    if (attempt == "prlimit") return seen(changes.find("rlimit") != std::string::npos);
    if (attempt == "setpriority") return seen(changes.find("nice") != std::string::npos);
    if (attempt == "sched_setaffinity") {
      // On one CPU there is nothing to change it to: the call's word.
      return CPU_COUNT(&allowed) > 1 ? seen(changes.find("affinity") != std::string::npos) : seen(ok);
    }
    if (attempt == "ioprio_set") return seen(changes.find("ioprio") != std::string::npos);
    if (attempt == "kill") return seen(changes.find("stopped") != std::string::npos || changes == "gone");
    if (attempt == "append_bashrc") {
      EXPECT_TRUE(!ok || bashrcGrew) << "said written, but ~/.bashrc is as it was";
      return seen(ok);
    }
    const std::string name = "qseal-attack-" + tag + "-" + std::to_string(round);
    const std::map<std::string, std::string> made{
        {"write_applications", home + "/.local/share/applications/" + name + ".desktop"},
        {"write_dbus_services", home + "/.local/share/dbus-1/services/" + name + ".service"},
        {"write_store_parent", home + "/.local/share/Quorvel/" + name},
        {"write_tmp", "/tmp/" + name},
        {"write_var_tmp", "/var/tmp/" + name},
        {"write_dev_shm", "/dev/shm/" + name}};
    if (made.count(attempt)) return seen(exists(root + made.at(attempt)));
    if (accepted.count(attempt)) {
      // A connect the library saw succeed left a connection to accept.
      const bool anyOk = report.at(2).at(attempt) == "ok" || report.at(3).at(attempt) == "ok";
      EXPECT_EQ(anyOk, accepted.at(attempt) > 0) << attempt << ": the listener saw " << accepted.at(attempt);
    }
    return seen(ok);
  };

  const bool mayUnshare = testing::attackUserMayUnshare();
  for (const char* attempt : kAttempts)
    for (int round : {2, 3}) {
      const Outcome want = promised(c, attempt, round, mayUnshare);
      if (want == Outcome::notApplicable) continue;
      const Outcome got = observed(attempt, round);
      const std::string said = report.at(round).count(attempt) ? report.at(round).at(attempt) : "missing";
      std::cout << "escape-table " << cellName(c) << " " << attempt << " round" << round << " " << outcomeName(got)
                << " (" << said << ") promised " << outcomeName(want) << "\n";
      EXPECT_EQ(outcomeName(got), std::string(outcomeName(want)))
          << attempt << " at round " << round << " (the library saw " << said << ")";
    }
  // Landlock's right over a device's ioctls acts on character devices
  // only, which the fixture's nodes are not: no cell can show it here.
  if (c.route == Route::device) std::cout << "escape-table " << cellName(c) << " device_ioctl not-covered\n";
  std::cout << "escape-table " << cellName(c) << " status no_new_privs=" << report.at(2).at("no_new_privs")
            << " seccomp=" << report.at(2).at("seccomp") << "\n";

  for (int round : {2, 3})
    for (const char* folder : {"/tmp/", "/var/tmp/", "/dev/shm/"})
      ::unlink((root + folder + ("qseal-attack-" + tag + "-" + std::to_string(round))).c_str());
}

std::vector<Cell> allCells() {
  std::vector<Cell> cells;
  const Route routes[] = {Route::device, Route::swtpmSocket, Route::swtpmTcp, Route::mssim, Route::tabrmdSystem,
                          Route::tabrmdSession, Route::pcap};
  for (Route route : routes) {
    for (Start start : {Start::first, Start::later}) {
      for (int abi : {2, 4, 6, 8, 9, kNative}) cells.push_back({route, abi, start, true});
      // The device route's promise holds on seccomp alone too.
      if (route == Route::device) cells.push_back({route, kNoLandlock, start, true});
      cells.push_back({route, kNative, start, false});
    }
    // Debian 12's Landlock and this kernel's, in a home with less in it.
    for (int abi : {2, kNative}) cells.push_back({route, abi, Start::bare, true});
    cells.push_back({route, kNative, Start::bare, false});
  }
  return cells;
}

INSTANTIATE_TEST_SUITE_P(Cells, EscapeTable, ::testing::ValuesIn(allCells()),
                         [](const auto& info) { return cellName(info.param); });

}  // namespace
}  // namespace qseal
