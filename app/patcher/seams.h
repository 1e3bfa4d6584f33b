// The seams through which the patcher and the HD downloader reach time, sleep and free space, so
// that tests of back-off, throttles and rate limits run fast and exactly.
// A Seams value is immutable after construction and may be shared by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace vo {

struct Seams {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Bytes available to the user on the file system of a path; none when it cannot be told.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // Whether a transfer's rate limit is also held on its connection (net::Request's
  // max_receive_rate), which keeps real time: true for the system's seams; seams with a clock of
  // their own leave it false, and their rate limits are the sleeps alone.
  bool limits_network = false;
};

// The real clock, sleep and statvfs.
const Seams& system_seams();

// Seconds, with their fraction, from `from` to `to`.
inline double seconds_between(Seams::Clock::time_point from, Seams::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace vo
