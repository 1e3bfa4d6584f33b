// The test harness's page scripts: the files in scripts/, embedded into the executable when it is
// built, each one function expression (game_scripts.h's called_script), and the test's own script.
//   - The game window's start-up scripts in test mode, after the game's own (app/game/
//     game_scripts.h), in this order: the test guard, which keeps a page under test off the
//     game's servers, then the text of the file named by VO_TEST_JS, when it reads as UTF-8 text.
//   - The page report and the animation freeze, which the snapshot runner evaluates in a page
//     that has loaded (snapshots.h).
//
// Thread safety: all functions may be called from any thread; the embedded table is constant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/game/game_scripts.h"
#include "base/result.h"

namespace vo::harness {

// The game window's start-up scripts for `switches`, in their order: the game's own, then in test
// mode the test guard (given the web domain) and switches.test_js when there is one. Fails only
// when an embedded script cannot be read (a broken build).
Result<std::vector<std::string>> game_window_scripts(const game::GameScriptSwitches& switches,
                                                     std::string_view web_domain);

// The page report script (scripts/page_report.js, called): in the game page, measures the frame
// rate, checks the test map's HD entry and the HD file (window.VO_TEST_MAP, VO_TEST_HDFILE), and
// POSTs what the page shows to "/__test/report". Fails only in a broken build.
Result<std::string> page_report_script();

// The animation freeze script (scripts/freeze_animations.js, called): no CSS animation or
// transition for the next 1.5 s. Fails only in a broken build.
Result<std::string> animation_freeze_script();

}  // namespace vo::harness
