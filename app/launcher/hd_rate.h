// The HD download rate from megabytes per second to bytes per second, as VO_HD_RATE and
// settings.json give it. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vo {

// The start-up rate when VO_HD_RATE is unset or does not read as a number.
inline constexpr std::uint64_t kDefaultHdRate = 8'000'000;

// megabytes × 1,000,000, truncated toward zero and saturated: negative or NaN gives 0 (no
// limit), 2^64 or more (infinity included) gives 2^64 - 1.
std::uint64_t hd_rate_from_mb(double megabytes);

// The start-up rate for VO_HD_RATE's text (none when the variable is unset or not UTF-8), read with
// the switches' floating-point grammar (read_float).
std::uint64_t startup_hd_rate(const std::optional<std::string>& variable);

}  // namespace vo
