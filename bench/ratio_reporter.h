// A Google Benchmark reporter that prints the usual console table and also keeps, per benchmark
// name, the fastest time per iteration seen over all repetitions, so that a benchmark's main()
// can print ratios between benchmarks measured in the same run. Single-threaded use only.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      auto [it, fresh] = best_.try_emplace(std::move(name), seconds);
      if (!fresh) it->second = std::min(it->second, seconds);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Fastest seconds per iteration of benchmark `name` ("BM_X" or "BM_X/<args>"), or 0 when it did
  // not run.
  double best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second;
  }

  // Prints "label: a / b = ratio" for two benchmarks that both ran.
  void print_ratio(const char* label, const std::string& a, const std::string& b) const {
    if (best(a) <= 0 || best(b) <= 0) return;
    std::printf("%-58s %.3f\n", label, best(a) / best(b));
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace vo::bench
