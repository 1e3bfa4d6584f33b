/*
 * Each function hands back script text or the error from called_script; evaluating the text is the
 * caller's work.
 */
#include "app/harness/page_scripts.h"

#include "embedded/vo_harness_scripts.h"

namespace vo::harness {

Result<std::vector<std::string>> game_window_scripts(const game::GameScriptSwitches& switches,
                                                     std::string_view web_domain) {
  auto scripts = game::game_init_scripts(switches, web_domain);
  // A failure and a run outside test mode leave here alike, so the guard never reaches a normal
  // run.
  if (!scripts || !switches.test) return scripts;
  auto guard =
      game::called_script(embedded_scripts(), "test_guard.js", game::domain_argument(web_domain));
  if (!guard) return guard.take_error();
  scripts->push_back(std::move(guard).value());
  // Last in the list, after the guard.
  if (switches.test_js) scripts->push_back(*switches.test_js);
  return scripts;
}

Result<std::string> page_report_script() {
  return game::called_script(embedded_scripts(), "page_report.js", "");
}

Result<std::string> animation_freeze_script() {
  return game::called_script(embedded_scripts(), "freeze_animations.js", "");
}

}  // namespace vo::harness
