#include "app/launcher/hd_rate.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/text.h"

namespace vo {

std::uint64_t hd_rate_from_mb(double megabytes) {
  const double bytes = megabytes * 1'000'000.0;
  if (std::isnan(bytes) || bytes <= 0) return 0;
  // 2^64 is exact as a double; everything at or above it saturates.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// digits [. digits] [e [sign] digits], with digits on at least one side of the point.
bool is_decimal_body(std::string_view s) {
  size_t i = 0, n = s.size();
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double value;
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_ascii_case(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!is_decimal_body(body)) return std::nullopt;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: the nearest value, as a decimal reader rounds.
      const bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                        body[body.find_first_of("eE") + 1] == '-';
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

std::uint64_t startup_hd_rate(const std::optional<std::string>& variable) {
  if (!variable) return kDefaultHdRate;
  const auto value = parse_decimal(*variable);
  return value ? hd_rate_from_mb(*value) : kDefaultHdRate;
}

}  // namespace vo
