// The cost of pruning: every create reads each entry of keys/ to keep a site's
// newest records. Measured as whole creates over a keys/ of 1k, 10k and 100k
// records of other sites (so every record is read and none removed), against
// the least any pruning must do: list keys/ and open (by its path), read and
// close each file. One run, repetitions interleaved, medians compared.
//
// The store lives on /dev/shm when there is one: a create syncs its record to
// disk, and on a disk that wait would stand in for the reading measured here.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytes.h"
#include "median_reporter.h"
#include "codec.h"
#include "crypto.h"
#include "keys/soft_key_service.h"
#include "record.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlobBytes = 245;  // a TPM key file for a P-256 key

std::string scratchBase() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A store root whose keys/ holds `count` records of other sites; removed at exit.
class Store {
 public:
  explicit Store(std::size_t count) {
    std::string pattern = scratchBase() + "/quorvel-prune-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directories(keysDir());
    qseal::Bytes blob(kBlobBytes);
    if (!qseal::randomBytes(blob)) throw std::runtime_error("random");
    for (std::size_t i = 0; i < count; ++i) {
      qseal::SessionKey record{qseal::Codec::randomId(16),
                               {"https://site" + std::to_string(i % 997) + ".example"},
                               1700000000000 + static_cast<std::int64_t>(i),
                               qseal::Codec::toBase64(blob)};
      std::FILE* f = std::fopen((keysDir() + "/" + record.kid + ".json").c_str(), "w");
      if (f == nullptr) throw std::runtime_error("fopen");
      const std::string text = qseal::encodeRecord(record);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string keysDir() const { return root_ + "/keys"; }

 private:
  std::string root_;
};

Store& store(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Store>> stores;
  auto& s = stores[count];
  if (!s) s = std::make_unique<Store>(count);
  return *s;
}

void Create(benchmark::State& state) {
  Store& s = store(static_cast<std::size_t>(state.range(0)));
  qseal::SealStore seal(s.root(), std::make_shared<qseal::SoftKeyService>());
  const std::vector<std::string> origins{"https://bench.example"};
  for (auto _ : state) benchmark::DoNotOptimize(seal.create(origins));
}

void BareRead(benchmark::State& state) {
  Store& s = store(static_cast<std::size_t>(state.range(0)));
  const std::string dir = s.keysDir();
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) throw std::runtime_error("opendir");
    std::size_t bytes = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = dir + "/" + e->d_name;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t got;
      while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += static_cast<std::size_t>(got);
      ::close(fd);
    }
    ::closedir(d);
    benchmark::DoNotOptimize(bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<long> sizes{1000, 10000, 100000};
  // What a create costs besides pruning others' records: only its own site's (at most 33) in keys/.
  benchmark::RegisterBenchmark("create", Create)->Arg(0)->Unit(benchmark::kMillisecond)
      ->Repetitions(9)->ReportAggregatesOnly(true);
  for (long n : sizes) {
    benchmark::RegisterBenchmark("create", Create)->Arg(n)->Unit(benchmark::kMillisecond)
        ->Repetitions(9)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("bare_read", BareRead)->Arg(n)->Unit(benchmark::kMillisecond)
        ->Repetitions(9)->ReportAggregatesOnly(true);
  }
  qseal::bench::initializeInterleaved(argc, argv, "0.3");
  qseal::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double alone = reporter.medians["create/0"];
  std::printf("\ncreate with no other site's records: %.3f ms\n", alone);
  for (long n : sizes) {
    const std::string arg = "/" + std::to_string(n);
    const double create = reporter.medians["create" + arg], bare = reporter.medians["bare_read" + arg];
    if (create == 0 || bare == 0) continue;
    std::printf("%6ld records: create %.3f ms, bare read %.3f ms (%.2f us per record); create / bare = %.3f, "
                "pruning (create less that) / bare = %.3f (target <= 1.3)\n",
                n, create, bare, bare * 1000 / n, create / bare, (create - alone) / bare);
  }
  benchmark::Shutdown();
  return 0;
}
