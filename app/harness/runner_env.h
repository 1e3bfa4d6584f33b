// What the test harness's two runners (the test script, test_script.h, and the snapshots,
// snapshots.h) need of the application around them: the shell they drive, how their thread is
// started, the clock, a sleep that ends early when the application ends, and the test switches
// they follow. Tests hand in a simulated clock, an inline start and the switches they want.
//
// Threads: the environment is copied into the runner's thread; its functions are called from
// there. sleep_until_or's sleep may be called from any thread.
#pragma once

#include <chrono>
#include <functional>

#include "base/options.h"
#include "base/thread_group.h"
#include "shell/shell.h"

namespace vo::harness {

using Clock = std::chrono::steady_clock;

struct RunnerEnv {
  shell::Shell* shell = nullptr;  // never null; outlives the run (the application waits for it)
  StartThread start;              // how the runner's thread is started
  std::function<Clock::time_point()> now = Clock::now;
  // Sleeps until the time given or until the application ends: false when it ends (the run
  // stops then). See sleep_until_or.
  std::function<bool(Clock::time_point)> sleep_until;
  // The switches (VO_SNAP, VO_SNAP_AT, VO_TEST_MAP, VO_TEST_HDFILE, VO_TEST_SCRIPT: none outside
  // test mode).
  Options options;
};

// A sleep for RunnerEnv that wakes at the time given, or within 50 ms of `ending` becoming true.
std::function<bool(Clock::time_point)> sleep_until_or(std::function<bool()> ending);

// Starts `body` on a thread of env.start. When no thread can be created the process ends
// (status 101, "failed to spawn thread"); a refused start (the application is ending) starts
// nothing.
void start_runner(const RunnerEnv& env, std::function<void()> body);

}  // namespace vo::harness
