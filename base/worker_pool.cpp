#include "base/worker_pool.h"

#include <algorithm>
#include <atomic>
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

#ifndef VO_PLAIN_THREAD_POOL
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#endif

namespace vo {

#ifdef VO_PLAIN_THREAD_POOL

std::size_t pool_threads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Up to pool_threads() threads take the indices one by one; every index runs, whatever throws.
void run_on_plain_threads(std::size_t n, const IndexBody& body) {
  std::atomic<std::size_t> next = 0;
  std::mutex mutex;
  std::exception_ptr thrown;  // guarded by mutex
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
}

}  // namespace

void for_each_index(std::size_t n, const IndexBody& body) {
  run_on_plain_threads(n, body);
}

void for_each_index_grouped(std::size_t n, const IndexBody& body) {
  run_on_plain_threads(n, body);
}

#else

std::size_t pool_threads() {
  return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
}

void for_each_index(std::size_t n, const IndexBody& body) {
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
      },
      tbb::simple_partitioner());
}

void for_each_index_grouped(std::size_t n, const IndexBody& body) {
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { body(i); });
}

#endif

}  // namespace vo
