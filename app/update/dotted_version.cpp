/*
 * Parses dotted version numbers strictly and orders them by numeric value, so 1.10 is newer than
 * 1.9. Both texts must parse before is_newer compares them, and the offered one's error is
 * returned first.
 */
#include "app/update/dotted_version.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace vo::update {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

Error not_a_version(std::string_view text) {
  // An overlong text is reported by its length and not quoted, which keeps the message short.
  if (text.size() > kMaxVersionLength) {
    return fail(vo::format("a version of {} characters is too long (at most {})", text.size(),
                           kMaxVersionLength));
  }
  return fail(vo::format("version \"{}\" is not a dotted version number such as 1.2.3", text));
}

}  // namespace

Result<DottedVersion> parse_version(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionLength) return not_a_version(text);
  DottedVersion v;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = at;
    while (end < text.size() && is_digit(text[end])) ++end;
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, n);
    // Catches an empty number, as in "1..2" or after the final dot of "1.", and one too large for
    // 64 bits.
    if (end == at || ec != std::errc() || ptr != text.data() + end) return not_a_version(text);
    v.numbers.push_back(n);
    // Checked after the push, so exactly kMaxVersionNumbers numbers are still accepted.
    if (v.numbers.size() > kMaxVersionNumbers) return not_a_version(text);
    if (end == text.size()) return v;
    if (text[end] != '.') return not_a_version(text);
    at = end + 1;
  }
}

int compare_versions(const DottedVersion& a, const DottedVersion& b) {
  const std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A missing number counts as 0, so 1.2 equals 1.2.0 and is older than 1.2.1.
    const std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<bool> is_newer(std::string_view offered, std::string_view running) {
  auto o = parse_version(offered);
  if (!o) return o.take_error();
  auto r = parse_version(running);
  if (!r) return r.take_error();
  return compare_versions(*o, *r) > 0;
}

}  // namespace vo::update
