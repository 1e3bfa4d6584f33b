// The start-up scripts of the game window: JavaScript of our own, run in the window's main frame
// at the start of every page load, before the page's own scripts, in this order:
//   1. the desktop shim (always): navigator.standalone, the voConfig accessor, voApp.desktop;
//   2. the mute script, when VO_MUTE is set;
//   3. in test mode, the test harness's, which it adds after these (app/harness/page_scripts.h:
//      the test guard, then the text of the file named by VO_TEST_JS).
// The first two are the game's, the files in scripts/, embedded into the executable when it is
// built. Every script file of ours, the test harness's too, is one function expression, called by
// called_script.
//
// Thread safety: all functions may be called from any thread; the embedded table is constant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "base/result.h"
#include "shell/assets.h"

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

// The game's own scripts for `switches`, in their order: the shim (given the web domain) and the
// mute script. Fails only when an embedded script cannot be read (a broken build).
Result<std::vector<std::string>> game_init_scripts(const GameScriptSwitches& switches,
                                                   std::string_view web_domain);

// The script file `name` ("desktop_shim.js") of `table` called with `argument`, a JavaScript
// expression ("" for none): the file's text without its trailing new lines and spaces, then
// "(argument);\n". Fails when the table has no such file or it does not decompress (a broken
// build).
Result<std::string> called_script(shell::AssetTable table, std::string_view name,
                                  std::string_view argument);

// The argument of the scripts that are given the web domain: `web_domain` as a string literal,
// never as script text.
std::string domain_argument(std::string_view web_domain);

}  // namespace vo::game
