// Small text helpers shared by every area: filling "{}" patterns, hexadecimal digits, ASCII case,
// UTF-8 and Unicode white space, escaping for diagnostic lines, and the JSON forms of numbers and
// strings.
//
// The system's fixed texts are patterns with "{}" holes ("shard {}: hash mismatch"); each pattern
// is written once, next to the code that produces it, and filled with format(). All functions are
// pure and may be called from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vo {

namespace detail {
inline void append_arg(std::string& out, std::string_view s) {
  out.append(s);
}
inline void append_arg(std::string& out, const char* s) {
  out.append(s);
}
inline void append_arg(std::string& out, const std::string& s) {
  out.append(s);
}
inline void append_arg(std::string& out, char c) {
  out.push_back(c);
}
template <std::integral I>
requires(!std::same_as<I, char> && !std::same_as<I, bool>) void append_arg(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void append_arg(std::string& out, unsigned __int128 v);
void append_arg(std::string& out, double v);
}  // namespace detail

// Replaces each "{}" of `pattern`, left to right, by the next argument. Surplus holes stay as they
// are; surplus arguments are dropped.
template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(args));
  auto next_hole = [&]() {
    size_t at = pattern.find("{}");
    if (at == std::string_view::npos) {
      out.append(pattern);
      pattern = {};
      return false;
    }
    out.append(pattern.substr(0, at));
    pattern.remove_prefix(at + 2);
    return true;
  };
  ((next_hole() ? detail::append_arg(out, args) : void()), ...);
  out.append(pattern);
  return out;
}

// Which letters hexadecimal digits above 9 are written with.
enum class HexCase { kLower, kUpper };

// Appends the two hexadecimal digits of `byte`, high half first.
void append_hex_byte(std::string& out, std::uint8_t byte, HexCase letters = HexCase::kLower);

// The hexadecimal digits of `bytes` in their order, high half of each byte first.
std::string hex_digits(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::kLower);

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// Decodes exactly 2*out.size() hexadecimal digits (either case) into `out`. False on any other
// input; `out` is then unspecified.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out);

// Whether `a` and `b` are equal when ASCII capitals count as their small letters; every other
// byte compares as it is (no locale). For header names, extensions and other protocol words.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Decimal text of an unsigned 128-bit number.
std::string u128_text(unsigned __int128 v);

// Length of the well-formed UTF-8 sequence at the start of `s` (1 for ASCII), or 0 when `s` is
// empty or starts with an ill-formed sequence (overlong forms, surrogates, values past U+10FFFF).
size_t utf8_sequence_length(std::string_view s);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one per maximal invalid
// subpart (the common "lossy" decoding).
std::string lossy_utf8(std::string_view bytes);

// `s` without white space at either end: the characters Unicode gives the White_Space property
// (ASCII space, tab to carriage return, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Ill-formed UTF-8 is never white space.
std::string_view trim_white_space(std::string_view s);

// Text from outside (a page, a server, a URL) made safe for one diagnostic line: control
// characters become \n, \r, \t or \u{XX} and each ill-formed UTF-8 byte becomes \x{XX}, so it can
// neither break the line nor forge another. Backslashes and quotes stay as they are.
std::string escape_line_text(std::string_view text);

// A finite double as JSON writes it here: the shortest text that reads back exactly, with ".0" on
// integral values ("8.0", "1.5", "250000.0", "1e16", "1.25e-7"). Callers write null for NaN and
// the infinities.
std::string json_number(double value);

// `value` in the shortest decimal form that reads back to the same double, never with an
// exponent, whole values without a fractional part: "0", "28", "1.5", "-2", "0.0001",
// "100000000000000000000"; "nan", "inf" and "-inf" for the others. For numbers in log lines.
std::string shortest_decimal(double value);

// `text` with each "%" that is followed by two hexadecimal digits (either case) replaced by the
// byte they give; any other "%" stays as it is. The result may be any bytes.
std::string percent_decode(std::string_view text);

// Appends `s` as a JSON string: quotes, backslashes and control characters escaped, everything
// else (UTF-8 included) as it is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace vo
