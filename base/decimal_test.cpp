/*
 * Runs read_decimal and read_float over tables that pair a text with the wanted double, or with
 * nullopt where the text must be refused. Accepted values are compared exactly, without a
 * tolerance.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vo {
namespace {

// The long rows reach the out-of-range branch, where the power of the first non-zero digit
// decides. "1", 500 zeros and "e-100" give 500 - 100 = 400, hence infinity; "0.", 400 zeros and
// "1" give -401, hence zero.
TEST(DecimalTest, ReadsEveryLengthAsACorrectlyRoundingReaderWould) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"0", 0.0},
      {"-2.5", -2.5},
      {"+1e3", 1000.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1E-2", 0.01},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0e999999999999999999999", 0.0},
      // Hundreds of digits: their value decides, not the exponent's sign.
      {"0." + std::string(400, '0') + "1", 0.0},
      {"1" + std::string(500, '0') + "e-100", inf},
      {std::string(400, '0') + "7", 7.0},
      {"1e-99999999999999999999999999", 0.0},
      {"1e99999999999999999999999999", inf},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_decimal(c.text);
    // Some texts run to hundreds of digits, so messages show the first 40 characters.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text.substr(0, 40);
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text.substr(0, 40);
      // -0.0 == 0.0 holds, so equality alone would miss a wrong sign on zero.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << c.text.substr(0, 40);
    }
  }
}

TEST(DecimalTest, TheSwitchesAlsoTakeTheWordsForInfinityAndNotANumber) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    std::optional<double> want;  // NaN stands for any NaN
  } cases[] = {
      {"1.5", 1.5},           {"-3", -3.0},
      {"inf", inf},           {"+Infinity", inf},
      {"-INF", -inf},         {"NaN", NAN},
      {"-nan", NAN},          {"infinit", std::nullopt},
      {"in f", std::nullopt}, {" inf", std::nullopt},
      {"+-1", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_float(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    // NaN is unequal even to itself, so EXPECT_EQ would fail on a correct result.
    if (std::isnan(*c.want)) {
      EXPECT_TRUE(std::isnan(*got)) << c.text;
    } else {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace vo
