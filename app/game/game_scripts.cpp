/*
 * Turns the start-up options into the JavaScript calls that the game window runs. The switches are
 * taken from the options first; the list is then built from them, each script looked up in the
 * embedded table, decompressed and given its call by called_script. The first failure ends the
 * building, so a caller gets the complete list or an error. The test script's text travels in the
 * switches only and is not added to this list.
 */
#include "app/game/game_scripts.h"

#include "base/file_io.h"
#include "base/text.h"
#include "embedded/vo_game_scripts.h"

namespace vo::game {

// A test's extra page script is small; a bigger file is refused rather than read whole.
constexpr std::size_t kMaxTestScriptBytes = 16 * 1024 * 1024;

GameScriptSwitches game_script_switches(const Options& options) {
  GameScriptSwitches s;
  s.mute = options.mute;
  s.test = options.test;
  // Test mode is not checked here: options carry a path only when it counts.
  if (const auto& path = options.test_js) {
    if (auto text = read_whole_file(*path, kMaxTestScriptBytes); text && is_valid_utf8(*text)) {
      s.test_js = std::move(text).value();
    }
  }
  return s;
}

Result<std::vector<std::string>> game_init_scripts(const GameScriptSwitches& switches,
                                                   std::string_view web_domain) {
  std::vector<std::string> scripts;
  auto add = [&scripts](Result<std::string> script) -> Status {
    if (!script) return script.take_error();
    scripts.push_back(std::move(script).value());
    return {};
  };
  if (Status s =
          add(called_script(embedded_scripts(), "desktop_shim.js", domain_argument(web_domain)));
      !s) {
    return s.take_error();
  }
  if (switches.mute) {
    if (Status s = add(called_script(embedded_scripts(), "mute.js", "")); !s) return s.take_error();
  }
  return scripts;
}

Result<std::string> called_script(shell::AssetTable table, std::string_view name,
                                  std::string_view argument) {
  // Table paths start with a slash: "desktop_shim.js" is looked up as "/desktop_shim.js".
  const std::string path = "/" + std::string(name);
  const shell::EmbeddedAsset* asset = shell::find_asset(table, path);
  if (asset == nullptr) return fail("the game window's script " + path + " is not built in");
  auto body = shell::decompress_asset(*asset);
  if (!body) return body.take_error();
  std::string script = std::move(body).value();
  while (!script.empty() && (script.back() == '\n' || script.back() == ' ')) script.pop_back();
  return script + "(" + std::string(argument) + ");\n";
}

std::string domain_argument(std::string_view web_domain) {
  std::string literal;
  // Quotes are part of the result: a.b becomes "a.b", ready to stand between the call's
  // parentheses.
  append_json_string(literal, web_domain);
  return literal;
}

}  // namespace vo::game
