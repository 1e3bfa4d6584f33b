// Launcher versions: dotted decimal numbers such as "0.2.0" or "1.10", compared number by number.
//
// This is the one rule that decides whether an offered launcher is newer than the running one:
// numbers compare by value ("0.10.0" is above "0.9.9"), a missing trailing number counts as 0
// ("1.2" equals "1.2.0"), and any other text (a suffix such as "-beta", a blank, an empty number)
// does not parse. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vo::update {

// At most this many numbers and this many characters: a version is a short text.
inline constexpr std::size_t kMaxVersionNumbers = 8;
inline constexpr std::size_t kMaxVersionLength = 64;

struct DottedVersion {
  std::vector<std::uint64_t> numbers;  // one or more, in order
};

// Reads "N(.N)*": each N one or more ASCII digits whose value fits 64 bits. The error names the
// text (which comes from outside: callers escape it before it goes into a line).
Result<DottedVersion> parse_version(std::string_view text);

// Negative, zero or positive as `a` is below, equal to or above `b`.
int compare_versions(const DottedVersion& a, const DottedVersion& b);

// Whether `offered` is strictly newer than `running`; the parse error of either otherwise.
Result<bool> is_newer(std::string_view offered, std::string_view running);

}  // namespace vo::update
