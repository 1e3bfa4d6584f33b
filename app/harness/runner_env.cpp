/*
 * Sleeping is done by polling in short slices, since one long sleep could not notice the
 * application ending.
 */
#include "app/harness/runner_env.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace vo::harness {

namespace {

constexpr auto kSleepSlice = std::chrono::milliseconds(50);

}  // namespace

std::function<bool(Clock::time_point)> sleep_until_or(std::function<bool()> ending) {
  return [ending = std::move(ending)](Clock::time_point deadline) {
    for (;;) {
      // Asked before the clock, so an ended application gives false even past the deadline.
      if (ending()) return false;
      const auto now = Clock::now();
      if (now >= deadline) return true;
      // With 120 ms left it sleeps about 50, 50 and 20.
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kSleepSlice));
    }
  };
}

void start_runner(const RunnerEnv& env, std::function<void()> body) {
  try {
    (void)env.start(std::move(body));
  } catch (const std::system_error&) {
    log_line("failed to spawn thread");
    // _Exit runs no destructors or exit handlers.
    std::_Exit(101);
  }
}

}  // namespace vo::harness
