#include "base/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <latch>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vo {
namespace {

// Every way a part comes to hold the signal shares the one flag: raised through any holder, it is
// seen through every other; a default-made signal is a flag of its own. Asking is cheap: no lock,
// no failure, through a holder that may only ask.
TEST(StopSignalTest, EveryHolderSharesOneFlagAndAsksItCheaply) {
  static_assert(noexcept(std::declval<const StopSignal&>().raised()));
  static_assert(std::atomic<bool>::is_always_lock_free);
  static_assert(!std::is_copy_assignable_v<StopSignal>);

  const char* const holders[] = {"owner", "copy", "copy of a copy", "moved from", "moved to"};
  for (std::size_t raiser = 0; raiser < std::size(holders); ++raiser) {
    SCOPED_TRACE(holders[raiser]);
    StopSignal owner;
    StopSignal copy = owner;
    StopSignal copy_of_copy = copy;
    StopSignal moved_from = owner;
    StopSignal moved_to = std::move(moved_from);
    StopSignal* const held[] = {&owner, &copy, &copy_of_copy, &moved_from, &moved_to};
    const StopSignal other;

    for (const StopSignal* h : held) EXPECT_FALSE(h->raised());
    EXPECT_TRUE(held[raiser]->raise());
    for (std::size_t i = 0; i < std::size(held); ++i) {
      EXPECT_TRUE(held[i]->raised()) << holders[i];
      EXPECT_FALSE(held[i]->raise()) << holders[i] << ": raised twice";
    }
    const StopSignal made_after = copy;
    EXPECT_TRUE(made_after.raised());
    EXPECT_FALSE(other.raised());
  }
}

// However many parts raise it at once, exactly one raise counts.
TEST(StopSignalConcurrentTest, OfRacingRaisersExactlyOneRaisesIt) {
  constexpr int kRounds = 50;
  for (const int raisers : {2, 8, 32}) {
    SCOPED_TRACE(raisers);
    for (int round = 0; round < kRounds; ++round) {
      StopSignal signal;
      std::atomic<int> won{0};
      std::latch ready(raisers);
      std::vector<std::thread> threads;
      for (int i = 0; i < raisers; ++i) {
        threads.emplace_back([&ready, &won, mine = signal]() mutable {
          ready.arrive_and_wait();
          if (mine.raise()) ++won;
        });
      }
      for (std::thread& t : threads) t.join();
      ASSERT_EQ(won.load(), 1) << "round " << round;
      EXPECT_TRUE(signal.raised());
    }
  }
}

// A holder that sees the raise also sees what the raising thread did before it (under
// ThreadSanitizer, a weaker flag shows as a race on `reason`): each holder on a thread of its own,
// with its own copy, asking while the signal is not raised yet.
TEST(StopSignalConcurrentTest, AHolderThatSeesTheRaiseSeesWhatCameBeforeIt) {
  for (const std::size_t holders : {1, 2, 8}) {
    SCOPED_TRACE(holders);
    StopSignal signal;
    std::string reason;  // plain: written before the raise, read by the holders once they see it
    std::vector<std::string> seen(holders);
    std::latch asking(static_cast<std::ptrdiff_t>(holders));
    std::vector<std::thread> threads;
    for (std::size_t slot = 0; slot < holders; ++slot) {
      threads.emplace_back([&seen, &reason, &asking, slot, mine = signal] {
        EXPECT_FALSE(mine.raised());
        asking.count_down();
        while (!mine.raised()) std::this_thread::yield();
        seen[slot] = reason;
      });
    }
    asking.wait();
    reason = "the last window closed";
    EXPECT_TRUE(signal.raise());
    for (std::thread& t : threads) t.join();
    for (const std::string& s : seen) EXPECT_EQ(s, "the last window closed");
  }
}

}  // namespace
}  // namespace vo
