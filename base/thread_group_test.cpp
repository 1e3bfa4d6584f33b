#include "base/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ThreadGroupTest, CloseWaitsForEveryBodyWithinItsBoundAndRefusesLaterStarts) {
  ThreadGroup group;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.start([released, token] { released.wait(); }));
  }
  // The bodies are still waiting: the bound passes and they keep running.
  EXPECT_FALSE(group.close_and_join(milliseconds(50)));
  EXPECT_EQ(group.running(), 3u);
  // Closed: a new body is refused and destroyed unrun.
  bool ran = false;
  EXPECT_FALSE(group.start([&ran, token] { ran = true; }));
  EXPECT_FALSE(group.starter()([&ran, token] { ran = true; }));

  go.set_value();
  EXPECT_TRUE(group.close_and_join(seconds(10)));
  EXPECT_EQ(group.running(), 0u);
  EXPECT_FALSE(ran);
  // What the bodies held was let go before their end was reported: once close_and_join has
  // returned, nothing of a thread refers to what its owner is about to destroy.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ThreadGroupTest, AStarterThatOutlivesItsGroupRefuses) {
  StartThread start;
  {
    ThreadGroup group;
    start = group.starter();
    std::promise<void> done;
    ASSERT_TRUE(start([&done] { done.set_value(); }));
    done.get_future().wait();
  }
  bool ran = false;
  EXPECT_FALSE(start([&ran] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ThreadGroupTest, AnEscapingExceptionIsLoggedAndEndsOnlyItsThread) {
  ThreadGroup group;
  std::atomic<int> after{0};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(group.start([] { throw std::runtime_error("boom\nforged"); }));
  ASSERT_TRUE(group.start([&after] { ++after; }));
  EXPECT_TRUE(group.close_and_join(seconds(10)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "thread: uncaught exception: boom\\nforged\n");
  EXPECT_EQ(after, 1);
}

// The last holder of a group may be one of its own threads (a body that holds the shared state
// that owns the group): the group's end must then neither wait for nor join the thread it runs on.
TEST(ThreadGroupTest, AGroupDestroyedByItsOwnThreadDetachesThatThread) {
  struct Holder {
    std::shared_ptr<ThreadGroup> group;
    std::promise<void> gone;
    ~Holder() {
      group.reset();
      gone.set_value();
    }
  };
  auto group = std::make_shared<ThreadGroup>();
  auto holder = std::make_shared<Holder>();
  holder->group = group;
  std::future<void> gone = holder->gone.get_future();
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  ASSERT_TRUE(group->start([holder = std::move(holder), released]() mutable { released.wait(); }));
  group.reset();
  go.set_value();
  EXPECT_EQ(gone.wait_for(seconds(10)), std::future_status::ready);
}

TEST(ThreadGroupConcurrentTest, StartsRacingTheCloseEitherRunAndAreJoinedOrAreRefused) {
  ThreadGroup group;
  std::atomic<int> accepted{0}, ran{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> starters;
  for (int t = 0; t < 6; ++t) {
    starters.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        if (group.start([&ran] { ++ran; })) ++accepted;
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(milliseconds(2));
  EXPECT_TRUE(group.close_and_join(seconds(30)));
  const int ran_at_close = ran;
  for (auto& s : starters) s.join();
  // Every accepted body ran before close_and_join returned; none started after it.
  EXPECT_EQ(ran_at_close, accepted);
  EXPECT_EQ(ran, ran_at_close);
  EXPECT_EQ(group.running(), 0u);
}

}  // namespace
}  // namespace vo
