/*
 * Turns numbers and bytes into text and back, checks and repairs UTF-8, and escapes text for log
 * lines and JSON. The UTF-8 functions all rest on utf8_length, which judges one sequence at a time
 * and says how far to step on after a bad one. Both hex readers share one lookup table built at
 * compile time. Nothing here keeps state between calls; the append functions add to the caller's
 * string and leave what it already holds.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace vo {

// Digits come out last first, so they are written backwards from the end of the buffer: 205 stores
// 5, then 0, then 2. The largest value has 39 digits, which fits in 40 places, and the do-while
// lets 0 give "0" instead of an empty text.
std::string u128_text(unsigned __int128 v) {
  char buf[40];
  char* p = buf + sizeof buf;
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
// %g keeps six significant digits, so 1234567.0 becomes "1.23457e+06"; use shortest_decimal or
// json_number where the value must read back exactly.
void append_arg(std::string& out, double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%g", v);
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
}
}  // namespace detail

namespace {
// The digits 0 to 15 in small letters, then in capitals.
constexpr char kHexDigits[] = "0123456789abcdef0123456789ABCDEF";

// Bytes outside A to Z, those of multi-byte UTF-8 sequences included, pass through unchanged
// whatever the locale.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

// The capital set starts 16 places into the table. For 0xAF the two indexes are 10 and 15, giving
// "af" or "AF".
void append_hex_byte(std::string& out, std::uint8_t byte, HexCase letters) {
  const char* digits = kHexDigits + (letters == HexCase::kUpper ? 16 : 0);
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 15]);
}

std::string hex_digits(std::span<const std::uint8_t> bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) append_hex_byte(out, b, letters);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

namespace {
// Hex digit values, 0xFF for every other byte: a table lookup does not mispredict on random digits.
constexpr std::array<std::uint8_t, 256> make_hex_values() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<std::uint8_t>(10 + c);
    t['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kHexValue = make_hex_values();
}  // namespace

// The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative index.
int hex_digit_value(char c) {
  const unsigned v = kHexValue[static_cast<unsigned char>(c)];
  return v < 16 ? static_cast<int>(v) : -1;
}

// `out` must be exactly half as long as `text`. It is written as the loop goes, so after a false
// caused by a bad digit it holds meaningless bytes; a wrong length returns before anything is
// written.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned hi = kHexValue[p[2 * i]], lo = kHexValue[p[2 * i + 1]];
    // Valid digits use only the low four bits, so their union stays below 16 (9 | 6 is 15), while
    // a single 0xFF pushes it above. One test after the loop thus replaces a branch per digit.
    bad |= hi | lo;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bad < 16;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is ill-formed; in
// that case `*bad` is the length of the maximal invalid subpart to replace (at least 1).
size_t utf8_length(std::string_view s, size_t* bad) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Reads the first byte unchecked, so `s` must not be empty; utf8_sequence_length tests for that
  // and the loops call with at least one byte left.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so none of
  // them counts as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // Four lead bytes narrow the second byte's range: E0 and F0 to shut out overlong forms, ED to
    // shut out the surrogates U+D800 to U+DFFF, F4 to stop at U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  // When the loop stops early, `i` counts the bytes that still fitted. For E2 82 41 that is 2, so
  // the caller resumes at 41 and no good character is swallowed.
  if (i == len) return len;
  *bad = i;
  return 0;
}

}  // namespace

size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  size_t bad = 0;
  return utf8_length(s, &bad);
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t len = utf8_length(bytes.substr(i), &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Each invalid subpart becomes one U+FFFD, so E2 82 followed by "z" gives one replacement and then
// "z". The result can be longer than the input, as one bad byte may turn into three.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t len = utf8_length(bytes.substr(i), &bad);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// Whether the code point at the start of `s` (of `length` bytes) is Unicode white space.
bool is_white_space(std::string_view s, std::size_t& length) {
  // Ill-formed bytes give length 0 and count as no white space, so trimming stops at them.
  length = utf8_sequence_length(s);
  if (length == 0) return false;
  if (length == 1) {
    const char c = s[0];
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  for (std::string_view w : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                             "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                             "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    if (s.substr(0, length) == w) return true;
  }
  return false;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view trim_white_space(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty() && is_white_space(s, n)) s.remove_prefix(n);
  for (;;) {
    // Find the last code point: step back over continuation bytes.
    std::size_t at = s.size();
    while (at > 0 && (static_cast<unsigned char>(s[at - 1]) & 0xC0) == 0x80) --at;
    if (at == 0) break;
    --at;
    // The code point found must reach exactly to the end. With a space followed by a stray 0x80,
    // the step back lands on the space, but its length 1 leaves the stray byte over, so nothing is
    // cut.
    if (!is_white_space(s.substr(at), n) || at + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

// Line breaks come out as escapes, so the result stays on one line. A backslash in the input is
// copied as it is, so the result cannot always be turned back into the input.
std::string escape_line_text(std::string_view text) {
  auto append_escape = [](std::string& out, const char* open, unsigned char b) {
    out.append(open);
    append_hex_byte(out, b);
    out.push_back('}');
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t bad = 0;
    const size_t len = utf8_length(text.substr(i), &bad);
    if (len == 0) {
      for (size_t k = 0; k < bad; ++k) {
        append_escape(out, "\\x{", static_cast<unsigned char>(text[i + k]));
      }
      i += bad;
      continue;
    }
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      append_escape(out, "\\u{", c);
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 controls (U+0080..U+009F), which some terminals act on.
      append_escape(out, "\\u{", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Unsigned, so that bytes of multi-byte UTF-8 sequences do not fall under the c < 0x20 test
    // below; they are copied unchanged and unchecked.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          append_hex_byte(out, c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation with no precision given: the shortest digits that read back exactly. 350
  // places hold every finite double in this form.
  char buf[400];
  // to_chars writes no terminating null, so the length has to come from r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A '%' without two hex digits after it is kept as text, and '+' is not turned into a space.
// Decoding is a single pass: "%2541" gives "%41". The decoded bytes need not be valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Expects a finite value, since the steps below look for an exponent. Whole numbers in plain
// notation keep a ".0".
std::string json_number(double value) {
  // Shortest round-trip digits, then laid out as a decimal or with an exponent.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is skipped first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // 1250 is "1.25e+03" in scientific form: digits "125", exponent 3, point 4. The point lies past
  // the digits, so one zero is added and the result is "1250.0"; 12.5 has point 2 and is split
  // into "12.5".
  const int point = exp10 + 1;  // position of the decimal point after the first digit
  if (value == 0) return out + "0.0";
  if (point > 0 && point <= 16) {
    if (length <= point) {
      out += digits + std::string(static_cast<size_t>(point - length), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point)) + "." +
             digits.substr(static_cast<size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    // `-point` zeros go between the point and the digits: 0.00012 has exponent -4 and point -3,
    // giving "0." then "000" then "12". The smallest exponent laid out this way is -5.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    // Reached from 1e16 upwards and below 1e-5. A lone digit gets no decimal point and a positive
    // exponent no plus sign: "1e16", "1.5e-7".
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
  return out;
}

}  // namespace vo
