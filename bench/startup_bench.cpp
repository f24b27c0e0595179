// Whole-process costs of the host against baselines, measured in one run
// (medians of interleaved repetitions):
//  - cold start: spawn, one "hello" frame, its answer, end of input;
//  - round trip: one "hello" on a host that is already running;
//  - peak resident set size of the host over a cold start;
//  - the sandbox's set-up, alone, in fresh processes.
// Baselines: minimal-c (plain C, fixed answer) and minimal-linked (the same
// loop linked exactly like the host).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "median_reporter.h"

extern char** environ;

namespace {

std::string program(const char* name) { return std::string(QSEAL_BENCH_DIR) + "/" + name; }

std::string frame(const std::string& body) {
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

const std::string kHello = frame(R"({"id":1,"op":"hello"})");

struct Child {
  pid_t pid;
  int in;
  int out;
};

Child start(const std::string& path, const std::vector<std::string>& args = {}) {
  int pin[2], pout[2];
  if (pipe(pin) || pipe(pout)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_addclose(&fa, pin[1]);
  posix_spawn_file_actions_addclose(&fa, pout[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn " + path);
  posix_spawn_file_actions_destroy(&fa);
  close(pin[0]);
  close(pout[1]);
  return {pid, pin[1], pout[0]};
}

void readAnswer(int fd) {
  std::uint32_t n = 0;
  if (read(fd, &n, 4) != 4) throw std::runtime_error("no answer");
  std::string body(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, body.data() + got, n - got);
    if (r <= 0) throw std::runtime_error("short answer");
    got += static_cast<std::size_t>(r);
  }
}

long finish(Child& c) {
  close(c.in);
  int status;
  rusage usage{};
  wait4(c.pid, &status, 0, &usage);
  close(c.out);
  return usage.ru_maxrss;  // KiB
}

std::map<std::string, long> peakKiB;

void ColdStart(benchmark::State& state, std::string path) {
  long peak = 0;
  for (auto _ : state) {
    Child c = start(path);
    if (write(c.in, kHello.data(), kHello.size()) != static_cast<ssize_t>(kHello.size())) state.SkipWithError("write");
    readAnswer(c.out);
    peak = std::max(peak, finish(c));
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

void RoundTrip(benchmark::State& state, std::string path) {
  Child c = start(path);
  for (auto _ : state) {
    if (write(c.in, kHello.data(), kHello.size()) != static_cast<ssize_t>(kHello.size())) state.SkipWithError("write");
    readAnswer(c.out);
  }
  finish(c);
}

// The sandbox's own set-up as the host does it at start (plan, then
// Landlock, dumpable, seccomp), each time in a fresh process, as the host's
// is: a sandbox once applied stays for the life of the process.
double sandboxSetupMicros(int runs, int& abi, const std::vector<std::string>& folders) {
  const std::string helper = program("sandbox-setup");
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    Child c = start(helper, folders);
    close(c.in);
    char text[64] = {};
    std::size_t got = 0;
    for (ssize_t n; got < sizeof text - 1 && (n = read(c.out, text + got, sizeof text - 1 - got)) > 0;)
      got += static_cast<std::size_t>(n);
    finish(c);
    double us = -1;
    if (std::sscanf(text, "%lf %d", &us, &abi) != 2 || us < 0) throw std::runtime_error("the sandbox was not applied");
    times.push_back(us);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The host must find no TPM here, so that it does the same work on every machine.
  setenv("QUORVEL_SEAL_TCTI", "swtpm:path=/nonexistent/quorvel-bench", 1);
  setenv("QUORVEL_SEAL_HOME", "/nonexistent/quorvel-bench-store", 1);
  const std::pair<const char*, std::string> programs[] = {
      {"host", QSEAL_BINARY}, {"minimal_linked", program("minimal-linked")}, {"minimal_c", program("minimal-c")}};
  for (const auto& [name, path] : programs) {
    benchmark::RegisterBenchmark((std::string("cold/") + name).c_str(), ColdStart, path)
        ->Unit(benchmark::kMicrosecond)->Repetitions(12)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark((std::string("trip/") + name).c_str(), RoundTrip, path)
        ->Unit(benchmark::kMicrosecond)->Repetitions(12)->ReportAggregatesOnly(true);
  }
  // Repetitions of the host and the baselines take turns, so that the
  // machine's drift during the run weighs on all of them alike.
  qseal::bench::initializeInterleaved(argc, argv, "0.2");
  qseal::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto t = [&](const char* name) { return reporter.medians[std::string(name) + "/"]; };
  std::printf("\ncold start: host %.0f us, linked baseline %.0f us, plain C %.0f us; host / linked = %.3f (target <= 1.15)\n",
              t("cold/host"), t("cold/minimal_linked"), t("cold/minimal_c"),
              t("cold/host") / t("cold/minimal_linked"));
  std::printf("round trip: host %.1f us, plain C %.1f us; host / plain C = %.3f (target <= 1.20)\n", t("trip/host"),
              t("trip/minimal_c"), t("trip/host") / t("trip/minimal_c"));
  // Its usual case, every start after the first: the store and both cache
  // folders exist. The first start of all: none does yet.
  char made[] = "/tmp/quorvel-bench-XXXXXX";
  if (mkdtemp(made) == nullptr) return 1;
  const std::string base = made;
  for (const char* name : {"/store", "/cache", "/run"}) mkdir((base + name).c_str(), 0700);
  int abi = 0;
  const double usual = sandboxSetupMicros(200, abi, {base + "/store", base + "/cache", base + "/run"});
  const double first = sandboxSetupMicros(200, abi, {base + "/new/store", base + "/new/cache", base + "/new/run"});
  for (const char* name : {"/store", "/cache", "/run", ""}) rmdir((base + name).c_str());
  std::printf("sandbox set-up (Landlock ABI %d), median of 200 fresh processes: %.1f us with its folders "
              "there (target <= 150), %.1f us before they are made\n",
              abi, usual, first);
  benchmark::Shutdown();
  return 0;
}
