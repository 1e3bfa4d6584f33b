/*
 * Converts between bytes and base64 text. One alphabet string serves both directions: the encoder
 * indexes it, and the decoder looks characters up in an inverse table built from it at compile
 * time. The decoder streams bits through a small accumulator, so skipped characters cannot upset
 * any grouping, while the encoder works on three-byte groups and then on the one or two bytes
 * left.
 */
#include "vopack/base64.h"

#include <array>

namespace vo::vopack {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What a character means to the decoder: its 6-bit value, or one of these.
constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kSkipped = -2;

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  values.fill(kInvalid);
  // Stops at 64, short of the literal's closing NUL, so a NUL byte in the text stays invalid.
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = std::int8_t(i);
  values['\n'] = values['\r'] = values['='] = kSkipped;
  return values;
}

constexpr std::array<std::int8_t, 256> kValues = make_values();

}  // namespace

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() - text.size() / 4);  // three quarters, rounded up
  std::uint32_t bits = 0;                      // pending bits, the oldest highest
  int pending = 0;                             // how many of them (always below 8 between steps)
  for (char c : text) {
    // Plain char may be signed; without the cast a byte above 127 could index below the table.
    std::int8_t v = kValues[static_cast<unsigned char>(c)];
    if (v == kSkipped) continue;
    if (v == kInvalid) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> pending));
      // Drops the bits just written. "Zg" is 25 then 32: bits is 1632 with 12 pending, 1632 >> 4
      // gives 102 ("f"), and four zero bits stay.
      bits &= (1u << pending) - 1;
    }
  }
  return out;
}

std::string b64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group =
        std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(group >> shift) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits: "f" (0x66) gives 25 and 32, hence "Zg==".
    std::uint32_t group = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) group |= std::uint32_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace vo::vopack
