/*
 * Writes 128-bit integers, doubles and bytes as text, and reads hex text back into a buffer whose
 * size the caller fixes.
 */
#include "vopack/text.h"

#include <cstdio>

namespace vopack {

std::string u128_text(unsigned __int128 v) {
  // The largest value, 2^128 - 1, has 39 digits, so 40 bytes suffice without a terminator.
  char buf[40];
  char* p = buf + sizeof buf;
  // Digits come out lowest first, so 305 is filled in from the end as 5, 0, 3; testing after the
  // body makes zero give "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

namespace detail {
void append_arg(std::string& out, unsigned __int128 v) {
  out += u128_text(v);
}
void append_arg(std::string& out, double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%g", v);
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
}
}  // namespace detail

std::string hex_digits(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool decode_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    // A bad digit stops here with the earlier bytes of out already overwritten.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace vopack
