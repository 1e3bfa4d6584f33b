/*
 * Builds the shared Seams at the first call; initialisation of a function-local static is
 * thread-safe, so any thread may come first.
 */
#include "app/patcher/seams.h"

#include <thread>

#include "app/store/free_space.h"

namespace vo {

const Seams& system_seams() {
  static const Seams seams{
      [] { return Seams::Clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      [](const std::filesystem::path& p) { return available_bytes(p); },
      true,
  };
  return seams;
}

}  // namespace vo
