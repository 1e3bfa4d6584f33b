#include "base/decimal.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "base/text.h"

namespace vo {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The parts of a decimal text; the views point into it.
struct DecimalParts {
  bool negative = false;
  std::string_view whole;     // digits before the point
  std::string_view fraction;  // digits after the point
  std::string_view exponent;  // digits of the exponent, sign excluded
  bool negative_exponent = false;
};

std::optional<DecimalParts> split(std::string_view s) {
  DecimalParts p;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) p.negative = s[i++] == '-';
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return s.substr(from, i - from);
  };
  p.whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    p.fraction = digits();
  }
  if (p.whole.empty() && p.fraction.empty()) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) p.negative_exponent = s[i++] == '-';
    p.exponent = digits();
    if (p.exponent.empty()) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return p;
}

// The power of ten of the number's first non-zero digit (12.5 gives 1, 0.03 gives -2), the
// exponent included, saturated far beyond any double's range. None when every digit is zero.
std::optional<std::int64_t> leading_power(const DecimalParts& p) {
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  std::int64_t power;
  const size_t whole_start = p.whole.find_first_not_of('0');
  if (whole_start != std::string_view::npos) {
    power = static_cast<std::int64_t>(p.whole.size() - whole_start) - 1;
  } else {
    const size_t frac_start = p.fraction.find_first_not_of('0');
    if (frac_start == std::string_view::npos) return std::nullopt;
    power = -static_cast<std::int64_t>(frac_start) - 1;
  }
  std::int64_t exponent = 0;
  for (char d : p.exponent) {
    exponent = exponent * 10 + (d - '0');
    if (exponent > kFar) break;
  }
  return power + (p.negative_exponent ? -exponent : exponent);
}

}  // namespace

std::optional<double> read_decimal(std::string_view text) {
  const auto parts = split(text);
  if (!parts) return std::nullopt;
  // from_chars takes no leading "+": it reads the unsigned body, and the sign goes back on after.
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  double value = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    const auto power = leading_power(*parts);
    value = power && *power >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return parts->negative ? -value : value;
}

std::optional<double> read_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return read_decimal(text);
}

}  // namespace vo
