// Trimming Unicode white space, as the test harness's switches and script lines are trimmed.
// Pure; callable from any thread.
#pragma once

#include <string_view>

namespace vo::game {

// `s` without white space at either end: the characters Unicode gives the White_Space property
// (ASCII space, tab to carriage return, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Ill-formed UTF-8 is never white space.
std::string_view trim_white_space(std::string_view s);

}  // namespace vo::game
