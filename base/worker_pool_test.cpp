#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vo {
namespace {

// Both loops keep the same promises; each case runs on both.
struct Loop {
  const char* name;
  void (*run)(std::size_t, const IndexBody&);
};
const Loop kLoops[] = {{"for_each_index", for_each_index},
                       {"for_each_index_grouped", for_each_index_grouped}};

TEST(WorkerPool, EveryIndexRunsOnceAndItsWritesAreSeenAfterTheLoop) {
  for (const Loop& loop : kLoops) {
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{1000}}) {
      std::vector<std::atomic<int>> runs(n);
      std::vector<std::size_t> written(n, 0);  // plain: each body writes only its own slot
      loop.run(n, [&](std::size_t i) {
        ++runs[i];
        written[i] = i + 1;
      });
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << loop.name << " n=" << n << " i=" << i;
        EXPECT_EQ(written[i], i + 1) << loop.name << " n=" << n << " i=" << i;
      }
    }
  }
}

TEST(WorkerPool, ABodysExceptionIsPassedOn) {
  for (const Loop& loop : kLoops) {
    EXPECT_THROW(loop.run(100,
                          [](std::size_t i) {
                            if (i == 37) throw std::runtime_error("body 37");
                          }),
                 std::runtime_error)
        << loop.name;
  }
}

TEST(WorkerPool, ABodyMayRunALoopOfItsOwn) {
  for (const Loop& loop : kLoops) {
    std::vector<std::atomic<int>> runs(8 * 8);
    loop.run(8, [&](std::size_t outer) {
      loop.run(8, [&](std::size_t inner) { ++runs[outer * 8 + inner]; });
    });
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << loop.name;
  }
}

// The first body waits until another body has run on another thread while it still runs: a pool
// that ran its bodies one after another, or all on the calling thread, never gets there.
TEST(WorkerPool, ConcurrentBodiesRunOnSeveralThreads) {
  if (pool_threads() < 2) GTEST_SKIP() << "one worker thread";
  for (const Loop& loop : kLoops) {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id first;  // guarded by mutex
    bool first_running = false, first_done = false, met = false;
    loop.run(64, [&](std::size_t i) {
      std::unique_lock lock(mutex);
      if (i == 0) {
        first = std::this_thread::get_id();
        first_running = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::minutes(1), [&] { return met; });
        first_running = false;
        first_done = true;
        changed.notify_all();
        return;
      }
      changed.wait_for(lock, std::chrono::minutes(1),
                       [&] { return first_running || first_done || met; });
      if (first_running && std::this_thread::get_id() != first) {
        met = true;
        changed.notify_all();
      }
    });
    EXPECT_TRUE(met) << loop.name;
  }
}

}  // namespace
}  // namespace vo
