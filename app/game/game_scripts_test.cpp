/*
 * Checks how environment variables become script switches, going through options_from and real
 * files in a temporary directory, so the parsing of the options and the reading of the script are
 * tested together.
 */
#include "app/game/game_scripts.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace vo::game {
namespace {

using vo::testing::options_from;
using vo::testing::TempDir;

TEST(GameScriptsTest, TheSwitchesAreReadFromTheEnvironment) {
  TempDir dir;
  const auto js = dir / "probe.js";
  const auto latin1 = dir / "latin1.js";
  vo::testing::write_file(js, "window.probe = '\xc3\xa9';");
  // A lone E9 byte opens a longer UTF-8 sequence that the quote after it breaks off; C3 A9 above
  // is a complete character.
  vo::testing::write_file(latin1, "window.probe = '\xe9';");
  // A nullptr leaves the variable unset, while "" and "0" both count as set.
  const struct {
    const char* test;
    const char* mute;
    const char* test_js;
    GameScriptSwitches want;
  } cases[] = {
      {nullptr, nullptr, nullptr, {false, false, std::nullopt}},
      {nullptr, "", js.c_str(), {true, false, std::nullopt}},  // VO_TEST_JS needs test mode
      {"", nullptr, js.c_str(), {false, true, "window.probe = '\xc3\xa9';"}},
      {"1", "0", latin1.c_str(), {true, true, std::nullopt}},  // not UTF-8: skipped
      {"1", nullptr, (dir / "missing.js").c_str(), {false, true, std::nullopt}},
  };
  for (const auto& c : cases) {
    const Options options =
        options_from({{"VO_TEST", c.test}, {"VO_MUTE", c.mute}, {"VO_TEST_JS", c.test_js}});
    const GameScriptSwitches got = game_script_switches(options);
    EXPECT_EQ(got.mute, c.want.mute);
    EXPECT_EQ(got.test, c.want.test);
    EXPECT_EQ(got.test_js, c.want.test_js);
  }
}

}  // namespace
}  // namespace vo::game
