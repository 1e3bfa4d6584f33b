/*
 * Checks the base64 decoder and encoder against fixed tables and by round trips. Two helpers
 * bridge the types, so that the tests can write both bytes and text as strings, and a rejected
 * text compares as an empty optional. The round trips feed the encoder's output to the decoder, so
 * the fixed vectors are what would catch an error that both directions share.
 */
#include "vopack/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vo::vopack {
namespace {

std::optional<std::string> decode(std::string_view text) {
  auto bytes = b64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The span only views the characters of `s`, which must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, Decode) {
  struct Case {
    // A std::string rather than a C string, so that a case can hold a NUL byte by giving its
    // length.
    std::string text;
    std::optional<std::string> bytes;  // none: rejected
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      // Padding is optional, and leftover bits are dropped unchecked.
      {"Zg", "f"},
      {"Zh", "f"},
      {"Z", ""},
      {"Zm9vYg", "foob"},
      // LF, CR and "=" are skipped wherever they stand.
      {"Zm9v\nYmFy\n", "foobar"},
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {"\nZ\rm=9=v", "foo"},
      {"Zg==Zg==", "f\x06\x60"},  // two padded blocks run together: as if "ZgZg"
      // Anything else outside the standard alphabet rejects the whole text.
      {"Zm9v YmFy", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm9v\t", std::nullopt},
      {"Zm9v-_", std::nullopt},  // URL-safe alphabet
      {"Zm9v_w", std::nullopt},
      {"Zm9v\xC3\xA9", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing case, since every row reports from the same line.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(decode(c.text), c.bytes);
  }
}

TEST(Base64, LineBreaksEvery76CharactersChangeNothing) {
  std::string data;
  // The cast wraps modulo 256, and since 7 is odd the first 256 steps give every byte value once.
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7);
  const std::string text = b64_encode(bytes_of(data));
  std::string wrapped, wrapped_crlf;
  // 300 bytes make 400 characters: five full lines and a last one of 20, for which substr stops at
  // the end of the text.
  for (size_t at = 0; at < text.size(); at += 76) {
    wrapped += text.substr(at, 76) + "\n";
    wrapped_crlf += text.substr(at, 76) + "\r\n";
  }
  EXPECT_EQ(decode(text), data);
  EXPECT_EQ(decode(wrapped), data);
  EXPECT_EQ(decode(wrapped_crlf), data);
  // The wrapped text has 406 characters, so this overwrites index 203, a base64 character inside
  // the third line; a single space must reject everything.
  wrapped[wrapped.size() / 2] = ' ';
  EXPECT_EQ(decode(wrapped), std::nullopt);
}

TEST(Base64, EncodeIsCanonicalAndRoundTrips) {
  const std::vector<std::pair<std::string, std::string>> vectors = {{"", ""},
                                                                    {"f", "Zg=="},
                                                                    {"fo", "Zm8="},
                                                                    {"foo", "Zm9v"},
                                                                    {"foob", "Zm9vYg=="},
                                                                    {"fooba", "Zm9vYmE="},
                                                                    {"foobar", "Zm9vYmFy"},
                                                                    {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(b64_encode(bytes_of(bytes)), text);
    // The canonical text must also decode to the same bytes, including the empty pair, which gives
    // an empty string and not a rejection.
    EXPECT_EQ(decode(text), bytes);
  }
  std::string all;
  // 256 is 85 groups of three and one byte over, so this also takes the encoder's padded path.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(decode(b64_encode(bytes_of(all))), all);
}

}  // namespace
}  // namespace vo::vopack
