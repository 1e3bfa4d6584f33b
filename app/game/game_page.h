// Where the game window goes and how large it is: the address of the game page on the content
// server's origin with its test-mode query, and the window's inner size from VO_GAME_SIZE.
//
// Pure functions of their arguments; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/window.h"

namespace vo::game {

// The game window's inner size when VO_GAME_SIZE gives none, and the least it may have.
inline constexpr shell::Size kDefaultGameSize{1280, 720};
inline constexpr shell::Size kMinGameSize{960, 540};
// The largest side a window may be given: X11 keeps window coordinates in 16 signed bits.
inline constexpr double kLargestWindowSide = 32767;

// The query of the game page in test mode: `test_query` (VO_TEST_QUERY, meant to begin with "?")
// as it is when one of its "gw=" values, percent-decoded, begins with "ws://127.0.0.1:",
// "ws://localhost:" or "ws://[::1]:"; otherwise it with "gw=ws://127.0.0.1:9/" added (after "?"
// when it is empty, after "&" else), so that a page under test never reaches the real gateway.
std::string test_page_query(std::string_view test_query);

// The game page's address: game_origin() + "/oyna" + `query`.
std::string game_page_address(std::string_view query);

// The inner size VO_GAME_SIZE asks for: "<width>x<height>", split at the first small "x", each
// side a decimal floating-point number (or inf or nan). 1280 x 720 when the variable is unset,
// holds no "x", a side is no number, or a number is not finite or not above 0; otherwise each side
// rounded to the nearest whole logical point and kept between 1 and kLargestWindowSide (the window
// keeps its minimum of 960 x 540 besides).
shell::Size game_window_size(const std::optional<std::string>& variable);

}  // namespace vo::game
