// For benchmarks that compare the host with a baseline in one run: the
// repetitions take turns, so that the machine's drift weighs on all alike,
// and the medians are kept so that the ratios can be printed after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qseal::bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // By "name/args" ("name/" without arguments), in the benchmark's own unit.
  std::map<std::string, double> medians;
};

// benchmark::Initialize with repetitions interleaved and `minTime` (as the
// flag takes it) for each, ahead of the command line's own flags.
inline void initializeInterleaved(int argc, char** argv, const char* minTime) {
  std::vector<std::string> flags{"--benchmark_enable_random_interleaving=true",
                                 std::string("--benchmark_min_time=") + minTime};
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, {flags[0].data(), flags[1].data()});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
}

}  // namespace qseal::bench
