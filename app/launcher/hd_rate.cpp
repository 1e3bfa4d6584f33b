#include "app/launcher/hd_rate.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/decimal.h"

namespace vo {

std::uint64_t hd_rate_from_mb(double megabytes) {
  const double bytes = megabytes * 1'000'000.0;
  if (std::isnan(bytes) || bytes <= 0) return 0;
  // 2^64 is exact as a double; everything at or above it saturates.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::uint64_t startup_hd_rate(const std::optional<std::string>& variable) {
  if (!variable) return kDefaultHdRate;
  const auto value = read_float(*variable);
  return value ? hd_rate_from_mb(*value) : kDefaultHdRate;
}

}  // namespace vo
