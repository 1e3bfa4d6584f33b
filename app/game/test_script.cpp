/*
 * Plays a timed script against the app's windows. The file named by an environment variable is
 * parsed into steps, and a thread started through `env` waits for the time of each step, then
 * evaluates its text in a window or closes one. Times count from the start of that thread, and
 * steps run in file order. Lines that do not parse are skipped, but a time the clock cannot hold
 * stops the run.
 */
#include "app/game/test_script.h"

#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/decimal.h"
#include "base/env.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"

namespace vo::game {

namespace {

// A step with this label closes a window, and the rest of its line is then the label of that
// window.
constexpr std::string_view kClose = "@close";
constexpr auto kSleepSlice = std::chrono::milliseconds(50);
// A test script is a few lines; a bigger file is refused rather than read whole.
constexpr std::size_t kMaxScriptFileBytes = 16 * 1024 * 1024;

// Whether the code point at the start of `s` (of `length` bytes) is Unicode white space.
bool is_white_space(std::string_view s, std::size_t& length) {
  // `length` is set even when the answer is false, and `trim` relies on it; 0 means that no
  // sequence could be read.
  length = utf8_sequence_length(s);
  if (length == 0) return false;
  if (length == 1) {
    const char c = s[0];
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  for (std::string_view w : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                             "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                             "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    if (s.substr(0, length) == w) return true;
  }
  return false;
}

// `s` without white space (Unicode's) at either end.
std::string_view trim(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty() && is_white_space(s, n)) s.remove_prefix(n);
  for (;;) {
    // Find the last code point: step back over continuation bytes.
    std::size_t at = s.size();
    while (at > 0 && (static_cast<unsigned char>(s[at - 1]) & 0xC0) == 0x80) --at;
    if (at == 0) break;
    --at;
    // The length check stops at malformed ends: for a space followed by a stray continuation byte,
    // `at` is on the space and n is 1, which does not reach the end, so nothing is cut.
    if (!is_white_space(s.substr(at), n) || at + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

// Only the first two spaces split a line: "1.5 game f(1, 2)" gives 1.5, "game" and "f(1, 2)". A
// line with fewer than two spaces is dropped.
std::vector<ScriptStep> parse_script_steps(std::string_view text) {
  std::vector<ScriptStep> steps;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may have no newline; npos + 1 would wrap to 0, remove nothing and loop for
    // ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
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
  // Checked before the cast, because converting a double that the clock's integer cannot hold is
  // undefined. Infinity is refused here too.
  if (!(seconds < limit)) return fail("too large for a duration");
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The returned function gives true once the deadline is reached and false when `ending` says so.
// `ending` is asked first, so it wins even over a deadline already past.
std::function<bool(Clock::time_point)> sleep_until_or(std::function<bool()> ending) {
  return [ending = std::move(ending)](Clock::time_point deadline) {
    for (;;) {
      if (ending()) return false;
      const auto now = Clock::now();
      if (now >= deadline) return true;
      // With 120 ms left the sleeps are 50, 50 and 20 ms, so `ending` is asked again at least
      // after each slice.
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kSleepSlice));
    }
  };
}

void test_script(const ScriptEnv& env) {
  const auto path = test_env("VO_TEST_SCRIPT");
  if (!path) return;
  auto text = read_whole_file(*path, kMaxScriptFileBytes);
  if (!text || !is_valid_utf8(*text)) return;
  std::vector<ScriptStep> steps = parse_script_steps(*text);
  // The closure owns copies of `env` and the steps, since this function may return while the
  // script is still running.
  try {
    (void)env.start([env, steps = std::move(steps)] { test_script_thread(env, steps); });
  } catch (const std::system_error&) {
    log_line("failed to spawn thread");
    std::_Exit(101);
  }
}

void test_script_thread(const ScriptEnv& env, const std::vector<ScriptStep>& steps) {
  shell::Shell& shell = *env.shell;
  // Read once, so delays do not add up: steps at 2 and 5 seconds are 3 seconds apart, however long
  // the first one took.
  const Clock::time_point start = env.now();
  for (const ScriptStep& step : steps) {
    const std::string at = shortest_decimal(step.seconds);
    const auto delay = step_delay(step.seconds);
    if (!delay) {
      log_line(vo::format("test script: stopped at a step of {}s: {}", at, delay.error()));
      return;
    }
    // A step whose time has already passed runs at once; a wait that is cut short ends the whole
    // script.
    if (env.now() < start + *delay && !env.sleep_until(start + *delay)) return;
    if (step.label == kClose) {
      log_line(vo::format("test script: {}s close {}", at, escape_line_text(step.rest)));
      const std::string label(trim(step.rest));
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

}  // namespace vo::game
