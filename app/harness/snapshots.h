// The snapshot runner (test mode with VO_SNAP): timed snapshots of every visible window, and in
// the game window the page report, so that a test sees what the player would see and how fast the
// game page renders.
//
// VO_SNAP names the folder; VO_SNAP_AT the times, whole seconds from the start of the run,
// separated by commas (default "6"). At each time, in list order, the runner goes over the
// application's windows in the shell's order and, for each visible one:
//   - in the window "game": evaluates the test globals line (window.VO_TEST_MAP from VO_TEST_MAP,
//     default "1002/remake_n"; window.VO_TEST_HDFILE from VO_TEST_HDFILE, default empty), then
//     the page report script (page_scripts.h), which reports through "/__test/report";
//   - in every visible window: evaluates the animation freeze script, waits 400 ms, and queues
//     snapshot_webview (snapshot_webview.h) on its webview, which writes
//     "<folder>/<seconds>s-<label>.tiff". It does not wait for the snapshot.
// Missing windows, failed evaluations and failed snapshots are skipped without a line.
//
// Threads: snapshots on the main thread (the setup step); the run on a thread of its own, which
// only sleeps and asks the shell, whose main thread carries out each evaluation and snapshot. Its
// sleeps end within 50 ms of the application's end (runner_env.h). The pure functions may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/harness/runner_env.h"

namespace vo::harness {

// How long each visible window waits between its freeze script and its snapshot.
inline constexpr std::chrono::milliseconds kSnapshotPause{400};
// The times when VO_SNAP_AT is unset or not UTF-8.
inline constexpr std::string_view kDefaultSnapTimes = "6";
inline constexpr std::string_view kDefaultTestMap = "1002/remake_n";

// The times of a VO_SNAP_AT text, in the order given: the text is split at ","; each piece is
// trimmed of white space and read as an unsigned 64-bit decimal number (one leading "+" allowed,
// digits only); a piece that is no such number, or too large for 64 bits, is skipped. Pure.
std::vector<std::uint64_t> parse_snap_times(std::string_view text);

// How long after the start of the run the snapshot at `seconds` is taken. A time too large for
// the clock becomes the largest delay the clock holds (a snapshot that is never reached), never
// an overflow. Pure.
Clock::duration snap_delay(std::uint64_t seconds);

// "window.VO_TEST_MAP = {}; window.VO_TEST_HDFILE = {};" with each value as a double-quoted
// JavaScript string literal: backslash and double quote escaped with a backslash; newline,
// carriage return, tab and NUL as \n, \r, \t, \0; other characters that do not print (controls,
// white space other than the space, line and paragraph separators, invisible format characters)
// as \u{hex}; ill-formed UTF-8 as \u{fffd}. Pure.
std::string test_globals_line(std::string_view map, std::string_view hd_file);

// "<folder>/<seconds>s-<label>.tiff". Pure.
std::string snapshot_path(std::string_view folder, std::uint64_t seconds, std::string_view label);

// In test mode with VO_SNAP set: starts snapshot_thread with the times of VO_SNAP_AT on a thread
// of env.start. Otherwise nothing, without a line. When the thread cannot be created the process
// ends (status 101, "failed to spawn thread").
void snapshots(const RunnerEnv& env);

// Runs the snapshots (see the top of this file); returns after the last time, or when the
// application ends.
void snapshot_thread(const RunnerEnv& env, const std::vector<std::uint64_t>& times,
                     const std::string& folder);

}  // namespace vo::harness
