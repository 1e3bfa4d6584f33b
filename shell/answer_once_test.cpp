#include "shell/answer_once.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vo::shell {
namespace {

struct Log {
  std::vector<int> got;
};

TEST(shell_answer_once, first_answer_wins_and_fallback_only_when_nobody_answered) {
  auto log = std::make_shared<Log>();
  {
    AnswerOnce<int> a([log](int v) { log->got.push_back(v); }, -1);
    AnswerOnce<int> copy = a;
    EXPECT_FALSE(a.answered());
    EXPECT_TRUE(copy.answer(1));
    EXPECT_FALSE(a.answer(2));
    EXPECT_TRUE(a.answered());
  }
  EXPECT_EQ(log->got, (std::vector<int>{1}));

  log->got.clear();
  {
    AnswerOnce<int> a([log](int v) { log->got.push_back(v); }, -1);
    AnswerOnce<int> copy = a;
  }
  EXPECT_EQ(log->got, (std::vector<int>{-1}));
}

TEST(ShellAnswerOnceConcurrent, racing_threads_deliver_exactly_one_answer) {
  std::atomic<int> delivered{0};
  for (int round = 0; round < 50; ++round) {
    AnswerOnce<int> a([&delivered](int) { ++delivered; }, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([a, i] { a.answer(i); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(delivered.load(), 50);
}

}  // namespace
}  // namespace vo::shell
