#include "app/game/game_scripts.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace vo::game {
namespace {

using vo::testing::options_from;
using vo::testing::TempDir;

// Which script each text is, by the line that opens its function.
std::string kind_of(const std::string& script) {
  if (script.find("Object.defineProperty(window, 'voConfig'") != std::string::npos) return "shim";
  if (script.find("SilentAudioContext") != std::string::npos) return "mute";
  if (script.find("GuardedWebSocket") != std::string::npos) return "guard";
  return script;
}

std::vector<std::string> kinds(const GameScriptSwitches& switches) {
  auto scripts = game_init_scripts(switches, "velmo.example");
  EXPECT_TRUE(scripts) << scripts.error();
  std::vector<std::string> out;
  for (const std::string& s : *scripts) out.push_back(kind_of(s));
  return out;
}

TEST(GameScriptsTest, TheScriptsComeInTheirOrderAsTheSwitchesSay) {
  using K = std::vector<std::string>;
  EXPECT_EQ(kinds({false, false, std::nullopt}), (K{"shim"}));
  EXPECT_EQ(kinds({true, false, std::nullopt}), (K{"shim", "mute"}));
  EXPECT_EQ(kinds({false, true, std::nullopt}), (K{"shim", "guard"}));
  EXPECT_EQ(kinds({true, true, "window.probe = 1;"}),
            (K{"shim", "mute", "guard", "window.probe = 1;"}));
}

TEST(GameScriptsTest, EachScriptIsCalledAndTheDomainIsAStringLiteral) {
  auto scripts = game_init_scripts({true, true, std::nullopt}, "x\"y</script>");
  ASSERT_TRUE(scripts) << scripts.error();
  ASSERT_EQ(scripts->size(), 3u);
  EXPECT_TRUE((*scripts)[0].ends_with("})(\"x\\\"y</script>\");\n")) << (*scripts)[0];
  EXPECT_TRUE((*scripts)[1].ends_with("})();\n"));
  EXPECT_TRUE((*scripts)[2].ends_with("})(\"x\\\"y</script>\");\n"));
}

TEST(GameScriptsTest, TheSwitchesAreReadFromTheEnvironment) {
  TempDir dir;
  const auto js = dir / "probe.js";
  const auto latin1 = dir / "latin1.js";
  vo::testing::write_file(js, "window.probe = '\xc3\xa9';");
  vo::testing::write_file(latin1, "window.probe = '\xe9';");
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
