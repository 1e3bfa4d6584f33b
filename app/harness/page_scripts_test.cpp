/*
 * Checks which scripts the game window gets, in which order, and how each one's call ends, using
 * the embedded scripts themselves.
 */
#include "app/harness/page_scripts.h"

#include <gtest/gtest.h>

namespace vo::harness {
namespace {

using game::GameScriptSwitches;

// Which script each text is, by the line that opens its function.
std::string kind_of(const std::string& script) {
  if (script.find("Object.defineProperty(window, 'voConfig'") != std::string::npos) return "shim";
  if (script.find("SilentAudioContext") != std::string::npos) return "mute";
  if (script.find("GuardedWebSocket") != std::string::npos) return "guard";
  // A text without a marker comes back whole, which is how the test's own script shows up in the
  // expected lists.
  return script;
}

std::vector<std::string> kinds(const GameScriptSwitches& switches) {
  auto scripts = game_window_scripts(switches, "velmo.example");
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
  auto scripts = game_window_scripts({true, true, std::nullopt}, "x\"y</script>");
  ASSERT_TRUE(scripts) << scripts.error();
  ASSERT_EQ(scripts->size(), 3u);
  // The quote inside the domain must come out escaped, or it would close the literal early; the
  // closing tag after it stays as it is.
  EXPECT_TRUE((*scripts)[0].ends_with("})(\"x\\\"y</script>\");\n")) << (*scripts)[0];
  // The mute script takes no argument, so its call has empty parentheses.
  EXPECT_TRUE((*scripts)[1].ends_with("})();\n"));
  EXPECT_TRUE((*scripts)[2].ends_with("})(\"x\\\"y</script>\");\n"));
}

}  // namespace
}  // namespace vo::harness
