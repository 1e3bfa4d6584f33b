// The values a benchmark measured over its rounds: their median and their range.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vo::bench {

struct Spread {
  std::vector<double> values;

  void add(double v) { values.push_back(v); }
  // At least one value was added before any of these.
  double median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double lo() const { return *std::min_element(values.begin(), values.end()); }
  double hi() const { return *std::max_element(values.begin(), values.end()); }
};

}  // namespace vo::bench
