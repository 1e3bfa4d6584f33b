#include "app/game/game_scripts.h"

#include "base/file_io.h"
#include "base/text.h"
#include "embedded/vo_game_scripts.h"
#include "shell/assets.h"

namespace vo::game {

namespace {

// The text of the embedded script `name` ("desktop_shim.js").
Result<std::string> embedded_script(std::string_view name) {
  const std::string path = "/" + std::string(name);
  const shell::EmbeddedAsset* asset = find_asset(embedded_scripts(), path);
  if (asset == nullptr) return fail("the game window's script " + path + " is not built in");
  return shell::decompress_asset(*asset);
}

// Each script file is one function expression; this calls it with `argument`, a JavaScript
// expression ("" for none).
Result<std::string> called_script(std::string_view name, std::string_view argument) {
  auto body = embedded_script(name);
  if (!body) return body.take_error();
  std::string script = std::move(body).value();
  while (!script.empty() && (script.back() == '\n' || script.back() == ' ')) script.pop_back();
  return script + "(" + std::string(argument) + ");\n";
}

}  // namespace

// A test's extra page script is small; a bigger file is refused rather than read whole.
constexpr std::size_t kMaxTestScriptBytes = 16 * 1024 * 1024;

GameScriptSwitches game_script_switches(const Options& options) {
  GameScriptSwitches s;
  s.mute = options.mute;
  s.test = options.test;
  if (const auto& path = options.test_js) {
    if (auto text = read_whole_file(*path, kMaxTestScriptBytes); text && is_valid_utf8(*text)) {
      s.test_js = std::move(text).value();
    }
  }
  return s;
}

Result<std::vector<std::string>> game_init_scripts(const GameScriptSwitches& switches,
                                                   std::string_view web_domain) {
  // The domain reaches the scripts as a string literal, never as script text.
  std::string domain;
  append_json_string(domain, web_domain);
  std::vector<std::string> scripts;
  auto add = [&scripts](Result<std::string> script) -> Status {
    if (!script) return script.take_error();
    scripts.push_back(std::move(script).value());
    return {};
  };
  if (Status s = add(called_script("desktop_shim.js", domain)); !s) return s.take_error();
  if (switches.mute) {
    if (Status s = add(called_script("mute.js", "")); !s) return s.take_error();
  }
  if (switches.test) {
    if (Status s = add(called_script("test_guard.js", domain)); !s) return s.take_error();
    if (switches.test_js) scripts.push_back(*switches.test_js);
  }
  return scripts;
}

Result<std::string> page_report_script() {
  return called_script("page_report.js", "");
}

Result<std::string> animation_freeze_script() {
  return called_script("freeze_animations.js", "");
}

}  // namespace vo::game
