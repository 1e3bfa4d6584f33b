// Decimal number texts as doubles, read the way a correctly rounding decimal reader reads them
// whatever their length: a value too large for a double becomes an infinity, one too small
// becomes zero, each with its sign. Used for JSON numbers and for the switches that take numbers
// (VO_HD_RATE, VO_GAME_SIZE, the test script's times). Pure; callable from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vo {

// An optional sign, then digits with an optional fraction and an optional exponent, with digits
// on at least one side of the point ("1", "-0.5", ".5", "5.", "1e-400", "+2E3"); nothing around
// it. None for any other text.
std::optional<double> read_decimal(std::string_view text);

// The floating-point grammar of the switches: what read_decimal reads, or, after an optional
// sign, the words inf, infinity and nan in any letter case; nothing around it.
std::optional<double> read_float(std::string_view text);

}  // namespace vo
