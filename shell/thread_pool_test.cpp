#include "shell/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace vo::shell {
namespace {

TEST(ShellThreadPoolConcurrent, runs_tasks_concurrently_up_to_its_bound) {
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    ThreadPool pool("test pool", 3);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    for (int i = 0; i < 8; ++i) {
      pool.post([&, gate] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        gate.wait();
        --running;
        ++done;
      });
    }
    // Three tasks get in; the other five wait for a thread.
    while (running.load() < 3) std::this_thread::yield();
    EXPECT_EQ(pool.threads(), 3u);
    release.set_value();
    while (done.load() < 8) std::this_thread::yield();
  }
  EXPECT_EQ(peak.load(), 3);
}

TEST(ShellThreadPoolConcurrent, a_throwing_task_does_not_stop_the_pool) {
  ThreadPool pool("test pool", 1);
  pool.post([] { throw std::runtime_error("first"); });
  std::promise<int> next;
  pool.post([&next] { next.set_value(2); });
  EXPECT_EQ(next.get_future().get(), 2);
}

TEST(ShellThreadPoolConcurrent, stopping_waits_for_running_tasks_and_drops_queued_ones) {
  // A queued task's captures are destroyed unrun, so a responder inside it would answer.
  struct Flag {
    std::atomic<bool>* destroyed = nullptr;
    ~Flag() {
      if (destroyed) *destroyed = true;
    }
  };
  std::atomic<bool> finished{false}, queued_ran{false}, queued_destroyed{false};
  std::promise<void> started;
  {
    ThreadPool pool("test pool", 1);
    // Runs until the stop has begun: from then on the pool refuses new tasks (the ones it took
    // meanwhile are queued behind this one and dropped with the other).
    pool.post([&] {
      started.set_value();
      while (pool.post([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished = true;
    });
    auto flag = std::make_shared<Flag>();
    flag->destroyed = &queued_destroyed;
    pool.post([&queued_ran, flag] { queued_ran = true; });
    flag.reset();
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_TRUE(queued_destroyed.load());
}

}  // namespace
}  // namespace vo::shell
