#include "app/harness/test_script.h"

#include <cmath>

#include "base/decimal.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"

namespace vo::harness {

namespace {

constexpr std::string_view kClose = "@close";
constexpr auto kSleepSlice = std::chrono::milliseconds(50);
// A test script is a few lines; a bigger file is refused rather than read whole.
constexpr std::size_t kMaxScriptFileBytes = 16 * 1024 * 1024;

}  // namespace

std::vector<ScriptStep> parse_script_steps(std::string_view text) {
  std::vector<ScriptStep> steps;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const auto seconds = read_float(line.substr(0, first));
    if (!seconds) continue;
    steps.push_back({*seconds, std::string(line.substr(first + 1, second - first - 1)),
                     std::string(line.substr(second + 1))});
  }
  return steps;
}

Result<Clock::duration> step_delay(double seconds) {
  if (std::isnan(seconds)) return fail("not a number");
  if (seconds < 0) return fail("a negative time");
  // The largest delay the clock holds, with room for the start of the run to be added to it.
  const double limit = std::chrono::duration<double>(Clock::duration::max()).count() / 2;
  if (!(seconds < limit)) return fail("too large for a duration");
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void test_script(const ScriptEnv& env) {
  const auto& path = env.options.test_script;
  if (!path) return;
  auto text = read_whole_file(*path, kMaxScriptFileBytes);
  if (!text || !is_valid_utf8(*text)) return;
  start_runner(env, [env, steps = parse_script_steps(*text)] { test_script_thread(env, steps); });
}

void test_script_thread(const ScriptEnv& env, const std::vector<ScriptStep>& steps) {
  shell::Shell& shell = *env.shell;
  const Clock::time_point start = env.now();
  for (const ScriptStep& step : steps) {
    const std::string at = shortest_decimal(step.seconds);
    const auto delay = step_delay(step.seconds);
    if (!delay) {
      log_line(vo::format("test script: stopped at a step of {}s: {}", at, delay.error()));
      return;
    }
    if (env.now() < start + *delay && !env.sleep_until(start + *delay)) return;
    if (step.label == kClose) {
      log_line(vo::format("test script: {}s close {}", at, escape_line_text(step.rest)));
      const std::string label(trim_white_space(step.rest));
      if (shell.has_window(label)) (void)shell.close(label);
      continue;
    }
    if (!shell.has_window(step.label)) {
      log_line(vo::format("test script: {}s no window {}", at, escape_line_text(step.label)));
      continue;
    }
    log_line(vo::format("test script: {}s {}", at, escape_line_text(step.label)));
    (void)shell.eval(step.label, step.rest);
  }
}

}  // namespace vo::harness
