/*
 * Pins down the range parser and the answer builder by plain calls, with no server or store. The
 * table runs range headers against a file of 1000 bytes, and the tests after it cover repeated
 * headers, empty files and the order of an answer's headers.
 */
#include "app/game/response.h"

#include <gtest/gtest.h>

namespace vo::game {
namespace {

// The pair is the expected start and the end after the last byte, so "bytes=0-99" wants 0 and 100;
// nullopt means that the header is ignored and no range results.
struct RangeCase {
  const char* header;  // nullptr: no range header
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
};

TEST(ParseRange, ReadsTheFirstRangeOfA1000ByteFile) {
  using R = std::pair<std::uint64_t, std::uint64_t>;
  const RangeCase cases[] = {
      {"bytes=0-99", R{0, 100}},
      {"bytes=900-", R{900, 1000}},
      {"bytes=900-5000", R{900, 1000}},
      {"bytes=-100", R{900, 1000}},
      {"bytes=-5000", R{0, 1000}},
      {"bytes=-1000", R{0, 1000}},
      {"bytes=999-999", R{999, 1000}},
      {"bytes=+5-+9", R{5, 10}},
      {"bytes=5-99999999999999999999", R{5, 1000}},
      {"bytes=0-1,5-6", R{0, 1000}},
      {"bytes=0-\t", R{0, 1000}},  // a tab is header text; B is no number: to the end
      {"bytes=-0", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=1000-", std::nullopt},
      {"bytes=5-2", std::nullopt},
      {"bytes=a-9", std::nullopt},
      {"bytes= 0-9", std::nullopt},
      {"Bytes=0-9", std::nullopt},
      {"bytes=0", std::nullopt},
      {"bytes=+-9", std::nullopt},
      {"bytes=-+", std::nullopt},
      {"bytes=--5", std::nullopt},
      {"bytes=99999999999999999999-", std::nullopt},
      {"bytes=0-9\n", std::nullopt},
      {"bytes=0-9\x7f", std::nullopt},
      {"bytes=0-\xc3\xa7", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(no header)");
    std::vector<shell::Header> headers = {{"Accept", "*/*"}};
    // Added after an unrelated header and with a capital R, so each case also relies on the lookup
    // passing over other names and ignoring case.
    if (c.header) headers.emplace_back("Range", c.header);
    const std::optional<ByteRange> got = parse_range(headers, 1000);
    // Must stop the test on a mismatch, since c.range is dereferenced below on the strength of got
    // alone.
    ASSERT_EQ(got.has_value(), c.range.has_value());
    if (got) {
      EXPECT_EQ(got->start, c.range->first);
      EXPECT_EQ(got->end, c.range->second);
    }
  }
}

TEST(ParseRange, TakesTheFirstRangeHeaderInAnyCaseAndNeverRangesAnEmptyFile) {
  // The two ranges differ, so the result shows which header was used: 1-2 gives 1 and 3, while 3-4
  // would give 3 and 5.
  const std::vector<shell::Header> two = {{"rAnGe", "bytes=1-2"}, {"Range", "bytes=3-4"}};
  const std::optional<ByteRange> got = parse_range(two, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->start, 1u);
  EXPECT_EQ(got->end, 3u);
  // One value of each form, all of which would give a range if the file had a single byte.
  for (const char* value : {"bytes=0-0", "bytes=-1", "bytes=0-"}) {
    EXPECT_FALSE(parse_range({{"range", value}}, 0)) << value;
  }
}

TEST(Respond, PutsTheFourFixedHeadersFirstThenTheExtrasInOrder) {
  const Answer a =
      respond(206, "image/png", "body", {{"Content-Range", "bytes 0-3/9"}, {"x-vo-net", "1"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "body");
  const std::vector<shell::Header> expected = {
      {"Content-Type", "image/png"},    {"Access-Control-Allow-Origin", "*"},
      {"Accept-Ranges", "bytes"},       {"Cache-Control", "no-cache"},
      {"Content-Range", "bytes 0-3/9"}, {"x-vo-net", "1"}};
  // Vectors compare element by element, so a changed order, a missing header or an additional one
  // fails here.
  EXPECT_EQ(a.headers, expected);
}

}  // namespace
}  // namespace vo::game
