// The test-script runner (test mode): a timed script of steps that evaluate JavaScript in a
// window's page or close a window, as a player's clicks would, so that a test can drive the real
// launcher. VO_TEST_SCRIPT names the file; each line is one step:
//
//   <seconds> <window label> <script...>     e.g. "1.5 main window.__VO__.invoke('play', {})"
//   <seconds> @close <window label>          e.g. "3 @close game"
//
// Seconds count from the start of the run. Steps run in file order, each when its time has come
// (at once when it has passed). Lines on standard error: "test script: {}s {}" (a script is
// evaluated), "test script: {}s no window {}", "test script: {}s close {}", and one line that stops
// the run at a step whose time is negative, not a number or too large for the clock.
//
// Threads: test_script on the main thread (the setup step); the run on a thread of its own, which
// only sleeps and asks the shell, whose main thread carries out each evaluation and close.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/harness/runner_env.h"
#include "base/result.h"

namespace vo::harness {

struct ScriptStep {
  double seconds = 0;  // from the start of the run
  std::string label;   // a window label, or "@close"
  std::string rest;    // JavaScript to evaluate, or for "@close" the label of the window to close
};

// The steps of a script text, in file order. Lines end at "\n" (a "\r" before it is dropped);
// each is trimmed of white space at both ends; empty lines and lines beginning with "#" are
// skipped. A line is cut at its first two single spaces into seconds, label and rest (so two
// spaces in a row give an empty field); a line with fewer than two spaces, or whose first field
// is no floating-point number (read_float), is skipped. Pure.
std::vector<ScriptStep> parse_script_steps(std::string_view text);

// How long after the start of the run a step of `seconds` runs, when the clock can hold it: a
// negative time, not a number, or a time too large for the clock's duration stops the run (the
// text says which). Pure.
Result<std::chrono::steady_clock::duration> step_delay(double seconds);

// What the runner needs of the application around it (runner_env.h).
using ScriptEnv = RunnerEnv;

// In test mode with VO_TEST_SCRIPT naming a file that reads as UTF-8 text: parses it and starts
// test_script_thread with its steps on a thread of env.start. Otherwise nothing, without a line.
// When the thread cannot be created the process ends (status 101, "failed to spawn thread").
void test_script(const ScriptEnv& env);

// Runs the steps (see the top of this file); returns after the last one, or when a step's time
// stops the run, or when the application ends.
void test_script_thread(const ScriptEnv& env, const std::vector<ScriptStep>& steps);

}  // namespace vo::harness
