#include "app/update/dotted_version.h"

#include <gtest/gtest.h>

namespace vo::update {
namespace {

TEST(DottedVersion, ComparesNumberByNumber) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  const Case cases[] = {
      {"0.2.1", "0.2.0", true},     {"0.3.0", "0.2.9", true},
      {"1.0.0", "0.99.99", true},   {"0.10.0", "0.9.0", true},   // by value, not by text
      {"9.9.9", "0.2.0", true},     {"0.2.0.1", "0.2.0", true},  // a further number above 0
      {"0.2.0", "0.2.0", false},                                // the same version is nothing newer
      {"0.2", "0.2.0", false},                                  // a missing number counts as 0
      {"0.2.0.0", "0.2", false},    {"0.1.9", "0.2.0", false},  // lower: never an update
      {"00.02.00", "0.2.0", false}, {"18446744073709551615", "18446744073709551614", true},
  };
  for (const Case& c : cases) {
    auto newer = is_newer(c.offered, c.running);
    ASSERT_TRUE(newer) << c.offered << ": " << newer.error();
    EXPECT_EQ(*newer, c.newer) << c.offered << " against " << c.running;
  }
}

TEST(DottedVersion, TextsThatAreNoVersion) {
  const char* texts[] = {"",       "1.",         ".1",    "1..2",
                         "v1.2.3", "1.2.3-beta", " 1.2",  "1.2 ",
                         "1,2",    "+1.2",       "-1.2",  "1.2.3.4.5.6.7.8.9",
                         "1.x.3",  "１.2",       "1.2\n", "18446744073709551616"};
  for (const char* text : texts) {
    auto v = parse_version(text);
    ASSERT_FALSE(v) << '"' << text << '"';
    EXPECT_EQ(v.error(),
              "version \"" + std::string(text) + "\" is not a dotted version number such as 1.2.3");
    // Either side that does not parse makes the comparison an error, never an update.
    EXPECT_FALSE(is_newer(text, "0.2.0"));
    EXPECT_FALSE(is_newer("9.9.9", text));
  }
  EXPECT_EQ(parse_version(std::string(65, '1')).error(),
            "a version of 65 characters is too long (at most 64)");
  EXPECT_TRUE(parse_version("1.2.3.4.5.6.7.8"));  // eight numbers are allowed
}

}  // namespace
}  // namespace vo::update
