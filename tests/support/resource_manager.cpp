#include "support/resource_manager.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qseal::testing {
namespace {

std::string logOf(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// tpm2-abrmd 3.0.0 changes one hash table (istream_to_source_data_map, in
// command-source.c) from two threads without a lock: its D-Bus thread adds
// every new connection and its command thread removes every closed one. When
// the two meet, the table breaks and the D-Bus thread spins in
// g_hash_table_insert for good: no host connects again (each waits out
// GDBus's 25 s and finds no chip). Many hosts opening and closing at once hit
// that now and then. On one CPU the two threads barely ever run inside the
// table at the same instant; the manager's workings are otherwise the same.
// One CPU of those we may use, a different one for each manager.
std::vector<std::string> onOneCpu(unsigned which) {
  const std::string taskset = findOnPath("taskset");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (taskset.empty() || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  if (cpus.empty()) return {};
  return {taskset, "--cpu-list", std::to_string(cpus[(getpid() + which) % cpus.size()])};
}

}  // namespace

bool resourceManagerInstalled() {
  for (const char* name : {"dbus-daemon", "dbus-send", "tpm2-abrmd", "swtpm"})
    if (findOnPath(name).empty()) return false;
  return true;
}

SessionBus::SessionBus() : address_("unix:path=" + dir_.path() + "/bus") {
  const std::string binary = findOnPath("dbus-daemon");
  if (binary.empty()) throw std::runtime_error("dbus-daemon not installed");
  const std::string config = dir_ / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>" << address_ << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  pid_ = spawnDaemon({binary, "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog", "--print-address"},
                     dir_ / "log");
  if (!waitUntil(pid_, std::chrono::seconds(10), [&] { return socketAccepts(dir_ / "bus"); })) {
    stopDaemon(pid_);
    throw std::runtime_error("dbus-daemon did not come up: " + logOf(dir_ / "log"));
  }
}

SessionBus::~SessionBus() { stopDaemon(pid_); }

bool SessionBus::hasOwner(const std::string& name) const {
  auto out = captureOutput({findOnPath("dbus-send"), "--bus=" + address_, "--print-reply",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:" + name});
  return out && out->find("boolean true") != std::string::npos;
}

SessionBus& processSessionBus() {
  static SessionBus bus;
  static const bool named = setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0;
  if (!named) throw std::runtime_error("setenv");
  return bus;
}

ResourceManager::ResourceManager(const ResourceManagerOptions& options) : options_(options) {
  static std::atomic<unsigned> made{0};
  // A name per manager: several live on the process's one bus.
  serial_ = made++;
  name_ = "com.quorvel.test.Tabrmd.p" + std::to_string(getpid()) + "n" + std::to_string(serial_);
  tcti_ = "tabrmd:bus_name=" + name_ + ",bus_type=session";
  startManager();
}

void ResourceManager::startManager() {
  if (pid_ > 0) throw std::logic_error("tpm2-abrmd already running");
  SessionBus& bus = processSessionBus();
  const std::string binary = findOnPath("tpm2-abrmd");
  if (binary.empty()) throw std::runtime_error("tpm2-abrmd not installed");
  EnvChanges env = options_.env;
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  // Root needs --allow-root; it is harmless for anyone else.
  std::vector<std::string> argv = onOneCpu(serial_);
  argv.insert(argv.end(), {binary, "--session", "--allow-root", "--dbus-name=" + name_, "--logger=stdout",
                           "--tcti=" + options_.tctiPrefix + (options_.tpm.empty() ? tpm_.tcti() : options_.tpm)});
  pid_ = spawnDaemon(argv, dir_ / "log", env);
  if (!waitUntil(pid_, std::chrono::seconds(20), [&] { return bus.hasOwner(name_); })) {
    stopDaemon(pid_);
    pid_ = -1;
    throw std::runtime_error("tpm2-abrmd did not come up: " + logOf(dir_ / "log"));
  }
}

ResourceManager::~ResourceManager() { stopDaemon(pid_); }

void ResourceManager::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }
  tpm_.kill();
}

void ResourceManager::start() {
  tpm_.start();
  // The bus lets go of a dead owner's name by itself, but not at once. (Not
  // waitUntil on our own pid: that is no child, so it counts as exited and
  // the wait gave up at the first look while the bus still held the name.)
  if (!waitFor(std::chrono::seconds(10), [&] { return !processSessionBus().hasOwner(name_); }))
    throw std::runtime_error("the bus still names a dead tpm2-abrmd");
  startManager();
}

EnvChanges ResourceManager::env() const { return {{"DBUS_SESSION_BUS_ADDRESS", processSessionBus().address()}}; }

const char* routeName(TpmRoute route) { return route == TpmRoute::bare ? "bare" : "abrmd"; }

bool routeInstalled(TpmRoute route) {
  return route == TpmRoute::bare ? swtpmInstalled() : resourceManagerInstalled();
}

std::unique_ptr<TestTpm> startTpm(TpmRoute route) {
  if (route == TpmRoute::bare) return std::make_unique<Swtpm>();
  return std::make_unique<ResourceManager>();
}

}  // namespace qseal::testing
