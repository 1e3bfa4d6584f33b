/*
 * Feeds small documents to the reader and compares one string per document: the value read, or the
 * error text with its line and column. Each *_doc helper makes a fresh Reader, does one read and
 * then calls finish(), so its table also covers what follows the value. The u128, string view and
 * first-error tests drive a Reader themselves. Error texts are compared whole, so a change to the
 * reader's wording or position counting shows up here.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vo::json {
namespace {

// Reads one u64 document; returns the value's text or the error.
std::string u64_doc(std::string_view text) {
  Reader r(text);
  std::uint64_t v = 0;
  // finish() runs only when the read succeeded; whichever of the two fails has left its message in
  // error().
  if (!r.read_u64(v) || !r.finish()) return r.error();
  return std::to_string(v);
}

std::string u32_doc(std::string_view text) {
  Reader r(text);
  std::uint32_t v = 0;
  if (!r.read_u32(v) || !r.finish()) return r.error();
  return std::to_string(v);
}

std::string string_doc(std::string_view text) {
  Reader r(text);
  std::string v;
  // The prefix keeps a failure apart from a document whose string happens to spell an error
  // message.
  if (!r.read_string(v) || !r.finish()) return "error: " + r.error();
  return v;
}

// `want` holds either the value's text or the full error. Members built from a literal stop at its
// first NUL byte, so an input containing one needs an explicit length.
struct Case {
  std::string input;
  std::string want;
};

TEST(JsonReaderTest, UnsignedIntegersHaveExactWidths) {
  // A wrong type or range is reported at the value's first byte, a syntax error where parsing
  // stopped: for "01" that is column 2, the digit after the zero. At the end of the text the
  // column is the number of bytes on the line, hence column 0 for the empty document. The
  // byte-order mark and the "1" are separate literals because "\xBF1" would be read as one hex
  // escape.
  const Case cases[] = {
      {"0", "0"},
      {" 42 \n", "42"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 1"},
      {std::string(400, '9'),
       "invalid value: integer `" + std::string(400, '9') + "`, expected u64 at line 1 column 1"},
      {"-3", "invalid value: integer `-3`, expected u64 at line 1 column 1"},
      {"3.0", "invalid type: floating point `3.0`, expected u64 at line 1 column 1"},
      {"3e2", "invalid type: floating point `3e2`, expected u64 at line 1 column 1"},
      {"\"3\"", "invalid type: string \"3\", expected u64 at line 1 column 1"},
      {"null", "invalid type: null, expected u64 at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 1"},
      {"[1]", "invalid type: sequence, expected u64 at line 1 column 1"},
      {"{}", "invalid type: map, expected u64 at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF"
       "1",
       "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"1\n\n  x", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(u64_doc(c.input), c.want) << c.input;
  EXPECT_EQ(u32_doc("4294967295"), "4294967295");
  // 2^32 is one above the u32 maximum but still fits 64 bits; the next case, 2^64, overflows those
  // too and must still be quoted in full.
  EXPECT_EQ(u32_doc("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 1");
  EXPECT_EQ(u32_doc("18446744073709551616"),
            "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 1");
}

TEST(JsonReaderTest, U128ReadsDigitsOnly) {
  // The first input is 2^128 - 1, the largest value that fits; the second is one more.
  const Case cases[] = {
      {"340282366920938463463374607431768211455", "ok"},
      {"340282366920938463463374607431768211456",
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128 at line 1 "
       "column 1"},
      {"-1", "invalid value: integer `-1`, expected u128 at line 1 column 1"},
      {"1.5", "invalid type: floating point `1.5`, expected u128 at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    unsigned __int128 v = 0;
    // std::to_string has no overload for unsigned __int128, so success is reported as "ok".
    EXPECT_EQ(r.read_u128(v) ? std::string("ok") : r.error(), c.want) << c.input;
  }
}

TEST(JsonReaderTest, StringsAreUnescapedAndValidated) {
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\n\t")", "a\"b\\c/d\n\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"\"x\\u0041y\xC3\xA9z\"", "xAy\xC3\xA9z"},
      {R"("\ud83d")", "error: lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\ude00")", "error: invalid unicode code point at line 1 column 8"},
      {R"("\x")", "error: invalid escape at line 1 column 3"},
      {R"("\u12g4")", "error: invalid escape at line 1 column 6"},
      {"\"a\x01\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 3"},
      {"\"\xC3\"", "error: invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "error: invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "error: invalid unicode code point at line 1 column 2"},
      {R"("open)", "error: EOF while parsing a string at line 1 column 5"},
      {"3", "error: invalid type: integer `3`, expected a string at line 1 column 1"},
      {"null", "error: invalid type: null, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(string_doc(c.input), c.want) << c.input;
}

TEST(JsonReaderTest, StringViewAvoidsCopiesWithoutEscapes) {
  const std::string text = R"(["abc", "a\nb"])";
  Reader r(text);
  std::string scratch;
  bool more = false;
  std::string_view v;
  ASSERT_TRUE(r.begin_array("a sequence"));
  // Both results matter: a false return is an error, while more == false is the normal end of the
  // array.
  ASSERT_TRUE(r.next_element(more) && more);
  ASSERT_TRUE(r.read_string_view(v, scratch));
  EXPECT_EQ(v, "abc");
  // An address inside `text` shows that the view points into the document and not into `scratch`.
  EXPECT_GE(v.data(), text.data());
  EXPECT_LT(v.data(), text.data() + text.size());
  ASSERT_TRUE(r.next_element(more) && more);
  // In the raw literal, \n is a two-character JSON escape, so this view rests on `scratch` and
  // lasts only until `scratch` is used again.
  ASSERT_TRUE(r.read_string_view(v, scratch));
  EXPECT_EQ(v, "a\nb");
  // This call consumes the "]"; without it finish() would find the bracket as trailing characters.
  ASSERT_TRUE(r.next_element(more));
  EXPECT_FALSE(more);
  EXPECT_TRUE(r.finish());
}

// Reads a list of u64 values.
std::string list_doc(std::string_view text) {
  Reader r(text);
  std::string out;
  bool ok = read_seq(r, [&] {
    std::uint64_t v = 0;
    // Returning false ends read_seq at once, and the reader already holds the error.
    if (!r.read_u64(v)) return false;
    out += std::to_string(v) + ";";
    return true;
  });
  // Elements gathered before an error are dropped: "[1 2]" has put "1;" into `out`, yet only the
  // error is returned.
  if (!ok || !r.finish()) return r.error();
  return out;
}

TEST(JsonReaderTest, ArraysRefuseTrailingCommasAndGarbage) {
  // What follows the comma decides the error: "]" gives a trailing comma, the end of the text a
  // missing value. In "[,1]" no separator is due yet, so the comma is refused as a value.
  const Case cases[] = {
      {"[]", ""},
      {"[ 1 , 2 ]", "1;2;"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[1]]", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_doc(c.input), c.want) << c.input;
}

std::string skip_doc(std::string_view text) {
  Reader r(text);
  if (!r.skip_value() || !r.finish()) return r.error();
  return "ok";
}

TEST(JsonReaderTest, SkippedValuesAreStillStrictAndNestingIsLimited) {
  // 128 levels are the deepest accepted nesting. In the longer text the 129th "[" stands at column
  // 129, so the error comes before any closing bracket is read.
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  const std::string deep129 = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(skip_doc(deep128), "ok");
  EXPECT_EQ(skip_doc(deep129), "recursion limit exceeded at line 1 column 129");
  // "tru" is a correct beginning that runs out, so it is an end-of-text error; "trux" differs at
  // its fourth byte and is reported there. Keys, colons and commas inside a skipped object are
  // checked too.
  const Case cases[] = {
      {R"({"a":[1,{"b":null}],"c":"d"})", "ok"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_doc(c.input), c.want) << c.input;
}

TEST(JsonReaderTest, FirstErrorIsKept) {
  Reader r("x");
  std::uint64_t v = 0;
  EXPECT_FALSE(r.read_u64(v));
  const std::string first = r.error();
  // Neither an explicit fail() nor finish() may replace the first message or its position.
  EXPECT_FALSE(r.fail("later"));
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(r.error(), first);
}

}  // namespace
}  // namespace vo::json
