// A Google Benchmark reporter that prints the usual console table and also keeps, per benchmark
// name, the time per iteration of every repetition (the fastest and the median of them), so that
// a benchmark's main() can print ratios between benchmarks measured in the same run.
// Single-threaded use only.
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
      times_[name].push_back(seconds);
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

  // Median seconds per iteration over the repetitions of benchmark `name`, or 0.
  double median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  // Prints "label: median(a) / median(b)" with the range of a / b over the repetitions taken in
  // order (the i-th of a against the i-th of b), for two benchmarks that both ran.
  void print_median_ratio(const char* label, const std::string& a, const std::string& b) const {
    if (median(a) <= 0 || median(b) <= 0) return;
    const std::vector<double>& ta = times_.at(a);
    const std::vector<double>& tb = times_.at(b);
    double lo = 0, hi = 0;
    for (std::size_t i = 0; i < std::min(ta.size(), tb.size()); ++i) {
      const double r = ta[i] / tb[i];
      lo = i == 0 ? r : std::min(lo, r);
      hi = i == 0 ? r : std::max(hi, r);
    }
    std::printf("%-66s %.3f (%.3f-%.3f)\n", label, median(a) / median(b), lo, hi);
  }

  // Prints "label: a / b = ratio" for two benchmarks that both ran.
  void print_ratio(const char* label, const std::string& a, const std::string& b) const {
    if (best(a) <= 0 || best(b) <= 0) return;
    std::printf("%-58s %.3f\n", label, best(a) / best(b));
  }

 private:
  std::map<std::string, double> best_;
  std::map<std::string, std::vector<double>> times_;  // every repetition, in order
};

}  // namespace vo::bench
