/*
 * Turns the snapshot switches into a list of times and walks it on the runner's thread. The setup
 * call parses the times and starts the thread, which builds the scripts once, sleeps until each
 * time and then runs one round over the windows. A false from a sleep means the application is
 * ending and unwinds the whole run. The text helpers turn switch values, which may hold ill-formed
 * bytes, into JavaScript literals for the game page.
 */
#include "app/harness/snapshots.h"

#include <charconv>
#include <initializer_list>
#include <utility>

#include "app/harness/page_scripts.h"
#include "app/harness/snapshot_webview.h"
#include "base/log.h"
#include "base/text.h"

namespace vo::harness {

namespace {

constexpr std::string_view kGameWindow = "game";

// The code point of the well-formed UTF-8 sequence of `length` bytes at the start of `s`.
char32_t code_point(std::string_view s, std::size_t length) {
  const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // A single byte is its own code point; the mask below would cut it to six bits and turn 0x41
  // into 0x01.
  if (length == 1) return b(0);
  // The shift leaves just the payload bits of the lead byte: five for length 2, four for 3, three
  // for 4. For C3 A9 that is 3, then 3 * 64 + 0x29 = 0xE9.
  char32_t cp = b(0) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (b(i) & 0x3F);
  return cp;
}

bool in_any(char32_t cp, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (const auto& [low, high] : ranges) {
    if (cp >= low && cp <= high) return true;
  }
  return false;
}

// Whether the character shows as itself: not a control, not white space other than the space,
// not a line or paragraph separator, not an invisible format character, not private or a
// noncharacter.
bool prints(char32_t cp) {
  // Both ends of each range are included. The mask test after the table catches the last two code
  // points of every plane, such as 0x1FFFE and 0x1FFFF, without listing them.
  return !in_any(cp,
                 {{0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
                  {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},
                  {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
                  {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
                  {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
                  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
                  {0xF0000, 0x10FFFF}}) &&
         (cp & 0xFFFE) != 0xFFFE;
}

void append_code_point_escape(std::string& out, char32_t cp) {
  char digits[8];
  // The highest code point, 10ffff, needs six digits, so the buffer is large enough. to_chars
  // writes no terminator, hence the end pointer.
  const auto end = std::to_chars(digits, digits + sizeof digits, std::uint32_t(cp), 16).ptr;
  out += "\\u{";
  out.append(digits, end);
  out += '}';
}

// `text` as a double-quoted JavaScript string literal (see test_globals_line).
std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      append_code_point_escape(out, 0xFFFD);
      // Dropping one byte lets reading resume at the next: FF 61 C3 becomes an escape, the letter
      // a and another escape.
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = code_point(text, length);
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (prints(cp)) {
          out.append(text.substr(0, length));
        } else {
          append_code_point_escape(out, cp);
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

// One piece of VO_SNAP_AT: digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> snap_time(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);  // from_chars reads no sign at all
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be consumed: 1.5 stops at the point and is refused. An empty piece and
  // one above 64 bits come back as errors, and ++1 fails on its second plus.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// One round of snapshots, `seconds` after the start: false when the application ends meanwhile.
bool snapshot_round(const RunnerEnv& env, std::uint64_t seconds, const std::string& folder,
                    const std::string& report, const std::string& freeze) {
  shell::Shell& shell = *env.shell;
  for (const std::string& label : shell.windows()) {
    const Result<bool> visible = shell.is_visible(label);
    // A window that closed since the list was fetched is passed over just like a hidden one.
    if (!visible || !*visible) continue;
    // The globals go in before the report script, which reads them.
    if (label == kGameWindow) {
      (void)shell.eval(
          label, test_globals_line(env.options.test_map.value_or(std::string(kDefaultTestMap)),
                                   env.options.test_hdfile.value_or("")));
      (void)shell.eval(label, report);
    }
    (void)shell.eval(label, freeze);
    // The pause is counted afresh for each window, so with two visible windows a round at 2 s
    // queues its snapshots at about 2.4 s and 2.8 s.
    if (!env.sleep_until(env.now() + kSnapshotPause)) return false;
    (void)shell.run_with_webview(label, [&shell, path = snapshot_path(folder, seconds, label)](
                                            const shell::NativeHandles& h) {
      snapshot_webview(shell.capabilities(), h, path);
    });
  }
  return true;
}

}  // namespace

std::vector<std::uint64_t> parse_snap_times(std::string_view text) {
  std::vector<std::uint64_t> times;
  for (;;) {
    const std::size_t comma = text.find(',');
    // Without a comma the count is npos and the piece is all the remaining text, so the last piece
    // is read before the loop ends.
    if (auto t = snap_time(trim_white_space(text.substr(0, comma)))) times.push_back(*t);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return times;
}

Clock::duration snap_delay(std::uint64_t seconds) {
  // The largest delay the clock holds, with room for the start of the run to be added to it.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max() / 2);
  // Compared while still unsigned: the largest 64-bit value would turn into -1 in a signed 64-bit
  // count of seconds.
  if (seconds >= std::uint64_t(kLimit.count())) return kLimit;
  return std::chrono::seconds(seconds);
}

std::string test_globals_line(std::string_view map, std::string_view hd_file) {
  return vo::format("window.VO_TEST_MAP = {}; window.VO_TEST_HDFILE = {};", js_string_literal(map),
                    js_string_literal(hd_file));
}

std::string snapshot_path(std::string_view folder, std::uint64_t seconds, std::string_view label) {
  return vo::format("{}/{}s-{}.tiff", folder, seconds, label);
}

void snapshots(const RunnerEnv& env) {
  const auto& folder = env.options.snap;
  if (!folder) return;
  const std::vector<std::uint64_t> times =
      parse_snap_times(env.options.snap_at.value_or(std::string(kDefaultSnapTimes)));
  // The thread gets its own copies, since it may still be running after this call has returned. A
  // list without one valid time still starts it, and it then takes no snapshots.
  start_runner(env, [env, times, folder = *folder] { snapshot_thread(env, times, folder); });
}

void snapshot_thread(const RunnerEnv& env, const std::vector<std::uint64_t>& times,
                     const std::string& folder) {
  // Every time in the list is measured from this one moment, so the pauses of earlier rounds do
  // not push later ones back unless they overrun them.
  const Clock::time_point start = env.now();
  auto report = page_report_script();
  auto freeze = animation_freeze_script();
  if (!report || !freeze) {
    // When both scripts fail, the report's error is the one logged.
    log_line(vo::format("snapshots: {}", report ? freeze.error() : report.error()));
    return;
  }
  for (const std::uint64_t seconds : times) {
    const Clock::time_point at = start + snap_delay(seconds);
    // A time already passed needs no sleep: with the list 5,1 the second round begins as soon as
    // the first is done.
    if (env.now() < at && !env.sleep_until(at)) return;
    if (!snapshot_round(env, seconds, folder, *report, *freeze)) return;
  }
}

}  // namespace vo::harness
