// The worker pool of the pack library's parallel work (the catalog's load, the name search's
// build): oneTBB. ThreadSanitizer cannot see the hand-overs inside the uninstrumented oneTBB
// library, so a build with it runs the same calls on plain threads, whose start and join it
// sees; what the tasks share is the same either way.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define VO_PLAIN_THREAD_POOL 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VO_PLAIN_THREAD_POOL 1
#endif
#endif

namespace vo::vopack {

// How many tasks the pool runs at a time.
inline std::size_t pool_threads() {
#ifdef VO_PLAIN_THREAD_POOL
  return std::max(1u, std::thread::hardware_concurrency());
#else
  return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
#endif
}

// Calls body(i) for every i in [0, n), each on its own task, several at a time; returns when all
// have returned. The first exception a body throws is passed on. May be called from a task.
template <class Body>
void for_each_index(std::size_t n, Body&& body) {
#ifdef VO_PLAIN_THREAD_POOL
  std::atomic<std::size_t> next = 0;
  std::mutex mutex;
  std::exception_ptr thrown;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(n, pool_threads()); ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < n;) {
        try {
          body(i);
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!thrown) thrown = std::current_exception();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (thrown) std::rethrow_exception(thrown);
#else
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
      },
      tbb::simple_partitioner());
#endif
}

}  // namespace vo::vopack
