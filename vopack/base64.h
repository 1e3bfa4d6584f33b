// Base64 text in the standard alphabet of RFC 4648 ("A"-"Z", "a"-"z", "0"-"9", "+", "/").
//
// The decoder is lenient in the way keys and signatures reach the program: line breaks and "=" may
// stand anywhere and are skipped, padding and leftover bits are not checked. The encoder writes the
// canonical form (padded with "=", no line breaks). Both are pure and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vo::vopack {

// The bytes of `text`. LF, CR and "=" are skipped wherever they stand; any other character outside
// the alphabet (space, "-", "_", any byte above 127) gives none. Leftover bits (fewer than 8) are
// dropped, so one character gives no bytes and two give one.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text);

// The canonical base64 text of `bytes`: a multiple of four characters, padded with "=".
std::string b64_encode(std::span<const std::uint8_t> bytes);

}  // namespace vo::vopack
