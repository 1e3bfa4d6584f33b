/*
 * Checks the helpers of base/text.h against exact expected results. Most tests walk a table whose
 * rows pair an input with what it must give, and a failing check prints text that identifies its
 * row. The checks are EXPECT, not ASSERT, so one bad row does not hide the rows after it. The
 * tests share no state and may run in any order. Many rows sit right beside a boundary, such as
 * the bytes next to a digit range or the powers of ten where the number form changes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vo {
namespace {

TEST(FormatTest, FillsHolesLeftToRight) {
  // One more than the largest 64-bit value, so a path that narrowed it to 64 bits would print 0.
  const unsigned __int128 big = static_cast<unsigned __int128>(1) << 64;
  EXPECT_EQ(vo::format("pack {}: HTTP {}", "a", 404), "pack a: HTTP 404");
  EXPECT_EQ(vo::format("{}{}", std::string("x"), 'y'), "xy");
  // -7 and the 64-bit maximum go through the integral template, while `big` picks the non-template
  // unsigned __int128 overload.
  EXPECT_EQ(vo::format("{} {} {}", -7, std::uint64_t{18446744073709551615u}, big),
            "-7 18446744073709551615 18446744073709551616");
  EXPECT_EQ(vo::format("{} and {}", 1), "1 and {}");          // surplus holes stay
  EXPECT_EQ(vo::format("no holes", 1, 2), "no holes");        // surplus arguments are dropped
  EXPECT_EQ(vo::format("{}", std::string_view("{}")), "{}");  // an argument is not a pattern
}

TEST(HexTest, DigitsBothCasesAndDecoding) {
  // The bytes below 0x10 show that a leading zero is kept, and 0xa5 that the high half comes
  // first.
  const std::array<std::uint8_t, 4> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_digits(bytes), "000fa5ff");
  EXPECT_EQ(hex_digits(bytes, HexCase::kUpper), "000FA5FF");
  EXPECT_EQ(hex_digits(std::span<const std::uint8_t>()), "");

  const struct {
    std::string_view text;
    bool ok;
    std::array<std::uint8_t, 2> value;
  } cases[] = {
      {"0fa5", true, {0x0f, 0xa5}},
      {"0FA5", true, {0x0f, 0xa5}},
      {"0fa", false, {}},    // too short
      {"0fa5f", false, {}},  // too long
      {"0g00", false, {}},
      {"0:00", false, {}},  // the byte after '9'
      {"0@00", false, {}},  // the byte before 'A'
      {"0`00", false, {}},  // the byte before 'a'
      {std::string_view("0\0"
                        "00",
                        4),
       false,
       {}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 2> out{};
    EXPECT_EQ(decode_hex(c.text, out), c.ok) << c.text;
    // decode_hex leaves its output unspecified on failure, so only accepted rows compare the
    // bytes.
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
  EXPECT_EQ(hex_digit_value('7'), 7);
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('G'), -1);
  // Where char is signed this is -1 rather than 255, so a lookup must not use the plain char as an
  // index.
  EXPECT_EQ(hex_digit_value('\xff'), -1);
}

TEST(AsciiCaseTest, OnlyAsciiLettersFold) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"RANGE", "range", true},
      {"", "", true},
      {"accept", "accepts", false},
      {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit, but are no letters
      {"[", "{", false},
      {"\xc4\xb0", "i", false},  // no Unicode folding
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Swapping the operands must not change the answer; for "accept" and "accepts" it puts the
    // shorter text on each side once.
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Utf8Test, WellFormedSequencesAndLossyDecoding) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string_view bytes;
    size_t first_length;  // utf8_sequence_length
    bool valid;
    // One U+FFFD per maximal invalid subpart: E2 82 could still begin a character, so both bytes
    // share one, while in E0 80 80 no 80 may follow E0, so each byte gets its own.
    std::string lossy;
  } cases[] = {
      {"a", 1, true, "a"},
      {"\xC3\xA9", 2, true, "\xC3\xA9"},
      {"\xE2\x82\xAC", 3, true, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 4, true, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", 4, true, "\xF4\x8F\xBF\xBF"},          // U+10FFFF
      {"\xC0\x80", 0, false, fffd + fffd},                        // overlong NUL
      {"\xE0\x80\x80", 0, false, fffd + fffd + fffd},             // overlong
      {"\xED\xA0\x80", 0, false, fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", 0, false, fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xF5", 0, false, fffd},
      {"\x80", 0, false, fffd},      // a lone continuation byte
      {"\xE2\x82", 0, false, fffd},  // cut short: one maximal subpart
      {"\xE2\x82"
       "a",
       0, false, fffd + "a"},
      {"", 0, true, ""},
  };
  for (const auto& c : cases) {
    // The empty row expects length 0 and is valid all the same, so 0 means ill-formed only when
    // there are bytes left.
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.first_length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
  }
}

TEST(TrimWhiteSpaceTest, UnicodeWhiteSpaceGoesFromBothEndsAndNothingElse) {
  // Every character with the White_Space property beyond ASCII, one at each end.
  for (std::string_view w : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                             "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                             "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    const std::string text = std::string(w) + "a" + std::string(w);
    EXPECT_EQ(trim_white_space(text), "a") << testing::PrintToString(text);
  }
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t x  y \r\n", "x  y"},    // white space inside stays
      {"\u3000\u2028 \u00a0", ""},  // several kinds in a row
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.want) << testing::PrintToString(c.text);
  }
  // Texts that keep both ends: ASCII separators, zero-width characters and the Mongolian vowel
  // separator are no white space; a Latin-1 no-break space and cut sequences are ill-formed.
  for (std::string_view kept :
       {"\x1cz\x1f", "\u200bz\ufeff", "\u180ez", "\xa0z\xa0", "z \xe2\x80", "\xe3\x80z \xe3\x80"}) {
    // In "z \xe2\x80" the space stays too: trimming from the end stops at the cut sequence and
    // never reaches it.
    EXPECT_EQ(trim_white_space(kept), kept) << testing::PrintToString(kept);
  }
}

TEST(EscapeLineTextTest, NothingCanBreakOrForgeALine) {
  const struct {
    std::string_view text;
    std::string_view escaped;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\n", "a\\r\\n"},
      {"\t", "\\t"},
      {"\x01\x1f\x7f", "\\u{01}\\u{1f}\\u{7f}"},
      {"\xC2\x85", "\\u{85}"},   // C1 control NEL
      {"\xC2\xA0", "\xC2\xA0"},  // no control
      {"\xFF", "\\x{ff}"},
      {"\xE2\x82", "\\x{e2}\\x{82}"},
      {"caf\xC3\xA9 \\ \"q\"", "caf\xC3\xA9 \\ \"q\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_line_text(c.text), c.escaped) << c.escaped;
}

TEST(JsonTextTest, NumbersReadBackExactly) {
  // The rows pin where the form changes: 1e15 and 1e-5 are written out in full, 1e16 and 1e-6 take
  // an exponent.
  const struct {
    double value;
    const char* text;
  } numbers[] = {
      {8, "8.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {1.25e-7, "1.25e-7"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {123.456, "123.456"},
      {250000, "250000.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& n : numbers) {
    EXPECT_EQ(json_number(n.value), n.text) << n.text;
    // -0.0 and 0.0 compare equal as doubles, so a lost sign shows only in the text comparison
    // above.
    EXPECT_EQ(std::strtod(n.text, nullptr), n.value) << n.text;
  }
}

TEST(JsonTextTest, StringsEscapeQuotesBackslashesAndControls) {
  // The row with control bytes passes its length, 3, because a view made from the literal alone
  // would end at the leading NUL.
  const struct {
    std::string_view text;
    std::string_view json;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f caf\xC3\xA9 /", "\"\x7f caf\xC3\xA9 /\""},  // the rest as it is
  };
  for (const auto& c : cases) {
    // Starts non-empty to show that the function appends and keeps what was there.
    std::string out = "x";
    append_json_string(out, c.text);
    EXPECT_EQ(out, "x" + std::string(c.json)) << c.json;
  }
}

TEST(U128TextTest, DecimalDigits) {
  EXPECT_EQ(u128_text(0), "0");
  EXPECT_EQ(u128_text(static_cast<unsigned __int128>(1) << 64), "18446744073709551616");
  // All 128 bits set, 2^128 - 1: the largest value and, with 39 digits, the longest text.
  EXPECT_EQ(u128_text(~static_cast<unsigned __int128>(0)),
            "340282366920938463463374607431768211455");
}

TEST(ShortestDecimalTest, ShortestDigitsWithoutExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {28, "28"},
      {1.5, "1.5"},
      {-2, "-2"},
      {0.1, "0.1"},
      {1e-4, "0.0001"},
      {1e20, "100000000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_decimal(c.value), c.text) << c.text;
  // The shortest digits of the smallest positive double are 5e-324; without an exponent that is
  // 323 zeros after the point and then the 5, 326 characters in all.
  const std::string tiny = shortest_decimal(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
}

TEST(PercentDecodeTest, OnlyAPercentWithTwoHexDigitsIsDecoded) {
  const struct {
    const char* text;
    // A std::string rather than a C string, since "%00" decodes to a NUL that must count as one
    // byte.
    std::string decoded;
  } cases[] = {
      {"ws%3A%2F%2Flocalhost", "ws://localhost"},
      {"%61%62", "ab"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4G", "%zz%4G"},
      {"%%41", "%A"},
      {"%00", std::string(1, '\0')},
  };
  // In "%%41" the first "%" is followed by "%4", not two hexadecimal digits, so it stays; decoding
  // goes on at the next character, where "%41" gives "A".
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace vo
