// The start-up scripts of the game window: JavaScript of our own (the files in scripts/, embedded
// into the executable when it is built), run in the window's main frame at the start of every
// page load, before the page's own scripts, in this order:
//   1. the desktop shim (always): navigator.standalone, the voConfig accessor, voApp.desktop;
//   2. the mute script, when VO_MUTE is set;
//   3. the test guard, in test mode;
//   4. the text of the file named by VO_TEST_JS, in test mode, when it reads as UTF-8 text.
// Beside them, the test harness's two page scripts, which the snapshot runner evaluates in a page
// that has loaded (snapshots.h): the page report and the animation freeze.
//
// Thread safety: all functions may be called from any thread; the embedded table is constant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "base/result.h"

namespace vo::game {

// What decides which scripts the game window gets.
struct GameScriptSwitches {
  bool mute = false;                   // VO_MUTE set (any UTF-8 text, the empty text included)
  bool test = false;                   // test mode
  std::optional<std::string> test_js;  // the text of VO_TEST_JS's file (test mode only)
};

// The switches as `options` give them. VO_TEST_JS's file is read here, at each call; a file that
// is missing, unreadable or not UTF-8 gives no script, without a message.
GameScriptSwitches game_script_switches(const Options& options);

// The scripts for `switches`, in their order, the web domain given to those that need it. Fails
// only when an embedded script cannot be read (a broken build).
Result<std::vector<std::string>> game_init_scripts(const GameScriptSwitches& switches,
                                                   std::string_view web_domain);

// The page report script (scripts/page_report.js, called): in the game page, measures the frame
// rate, checks the test map's HD entry and the HD file (window.VO_TEST_MAP, VO_TEST_HDFILE), and
// POSTs what the page shows to "/__test/report". Fails only in a broken build.
Result<std::string> page_report_script();

// The animation freeze script (scripts/freeze_animations.js, called): no CSS animation or
// transition for the next 1.5 s. Fails only in a broken build.
Result<std::string> animation_freeze_script();

}  // namespace vo::game
