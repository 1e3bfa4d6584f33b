#include "app/harness/test_script.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "shell/fake/fake_shell.h"
#include "tests/support/test_support.h"

namespace vo::harness {
namespace {

using vo::testing::options_from;
using vo::testing::TempDir;

std::string steps_text(const std::vector<ScriptStep>& steps) {
  std::string out;
  for (const ScriptStep& s : steps) {
    out += (std::isnan(s.seconds) ? std::string("nan") : std::to_string(s.seconds)) + "|" +
           s.label + "|" + s.rest + "\n";
  }
  return out;
}

TEST(TestScriptTest, TheParserCutsEachLineAtItsFirstTwoSpaces) {
  const struct {
    const char* text;
    const char* steps;
  } cases[] = {
      {"5 main 1\n1 main 2", "5.000000|main|1\n1.000000|main|2\n"},
      {"# 0 main 3\n\n   \n2 main\n3 nosuch x", "3.000000|nosuch|x\n"},
      {"1.5 main window.x = 'a b  c'\r\n", "1.500000|main|window.x = 'a b  c'\n"},
      {"  3 @close game  \n", "3.000000|@close|game\n"},
      // Two spaces in a row give an empty field.
      {"1  main x", "1.000000||main x\n"},
      {"1 main ", ""},  // trimmed first: one space is left
      {"\xc2\xa0"
       "2 main x\xe2\x80\x83",
       "2.000000|main|x\n"},  // Unicode white space trimmed
      {"soon main x\n+1e1 main y\n-1 main z\ninf main w\nNaN main v",
       "10.000000|main|y\n-1.000000|main|z\ninf|main|w\nnan|main|v\n"},
      {"1\tmain x", ""},  // a tab is not the separator
  };
  for (const auto& c : cases) EXPECT_EQ(steps_text(parse_script_steps(c.text)), c.steps) << c.text;
}

TEST(TestScriptTest, StepTimesTheClockCannotHoldStopTheRun) {
  EXPECT_EQ(step_delay(1.5).value(), std::chrono::milliseconds(1500));
  EXPECT_EQ(step_delay(0).value(), Clock::duration::zero());
  EXPECT_EQ(step_delay(-0.001).error(), "a negative time");
  EXPECT_EQ(step_delay(std::nan("")).error(), "not a number");
  EXPECT_EQ(step_delay(std::numeric_limits<double>::infinity()).error(),
            "too large for a duration");
  EXPECT_EQ(step_delay(1e12).error(), "too large for a duration");
  EXPECT_TRUE(step_delay(3e8));  // about ten years: still a duration
}

// Runs the steps on the fake shell's main thread against a simulated clock: each sleep moves the
// clock to its end and notes how many scripts had been evaluated in "main" by then.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    for (const char* label : {"main", "game"}) {
      shell::WindowOptions w;
      w.label = label;
      w.url = "vo-app://launcher/index.html";
      EXPECT_TRUE(shell_.build_window(w));
    }
    env_.shell = &shell_;
    env_.options = options_from({{"VO_TEST", ""}});
    env_.start = [](std::function<void()> body) {
      body();
      return true;
    };
    env_.now = [this] { return now_; };
    env_.sleep_until = [this](Clock::time_point until) {
      sleeps_.push_back({std::chrono::duration<double>(until - start_).count(), evals()});
      now_ = until;
      return !ending_;
    };
  }

  std::size_t evals() { return shell_.window("main")->evals.size(); }

  std::string run(std::string_view script) {
    ::testing::internal::CaptureStderr();
    test_script_thread(env_, parse_script_steps(script));
    return ::testing::internal::GetCapturedStderr();
  }

  shell::FakeShell shell_;
  ScriptEnv env_;
  const Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1);
  Clock::time_point now_ = start_;
  std::vector<std::pair<double, std::size_t>> sleeps_;  // (until, scripts evaluated before)
  bool ending_ = false;
};

TEST_F(RunnerTest, StepsRunInFileOrderEachWhenItsTimeHasCome) {
  const std::string err =
      run("5 main window.a = 1\n"
          "1 main window.b = 2\n"
          "# 0 main 3\n"
          "2 main\n"
          "6.5 nosuch x\n"
          "7 game window.c = 3\n"
          "8 @close  game \n"
          "9 game window.d = 4\n"
          "9 @close nosuch\n");
  EXPECT_EQ(err,
            "test script: 5s main\n"
            "test script: 1s main\n"
            "test script: 6.5s no window nosuch\n"
            "test script: 7s game\n"
            "test script: 8s close  game\n"
            "test script: 9s no window game\n"
            "test script: 9s close nosuch\n");
  // The step at 1 s came right after the one at 5 s, without a sleep of its own.
  EXPECT_EQ(sleeps_, (std::vector<std::pair<double, std::size_t>>{
                         {5, 0}, {6.5, 2}, {7, 2}, {8, 2}, {9, 2}}));
  EXPECT_EQ(shell_.window("main")->evals,
            (std::vector<std::string>{"window.a = 1", "window.b = 2"}));
  EXPECT_FALSE(shell_.has_window("game"));
}

TEST_F(RunnerTest, AStepTimeTheClockCannotHoldStopsTheRunWithALine) {
  const struct {
    const char* script;
    const char* err;
  } cases[] = {
      {"1 main a\n-2 main b\n3 main c", "test script: stopped at a step of -2s: a negative time\n"},
      {"1 main a\nnan main b\n3 main c", "test script: stopped at a step of nans: not a number\n"},
      {"1 main a\n1e12 main b\n3 main c",
       "test script: stopped at a step of 1000000000000s: too large for a duration\n"},
  };
  for (const auto& c : cases) {
    shell_.drain();
    const std::size_t before = shell_.window("main")->evals.size();
    EXPECT_EQ(run(c.script), std::string("test script: 1s main\n") + c.err) << c.script;
    EXPECT_EQ(shell_.window("main")->evals.size(), before + 1) << c.script;
  }
}

TEST_F(RunnerTest, TheRunStopsWhenTheApplicationEnds) {
  ending_ = true;
  EXPECT_EQ(run("1 main a\n2 main b"), "");
  EXPECT_EQ(sleeps_.size(), 1u);
  EXPECT_TRUE(shell_.window("main")->evals.empty());
}

TEST_F(RunnerTest, OnlyTestModeWithAReadableScriptStartsARun) {
  TempDir dir;
  const auto script = dir / "script.txt";
  vo::testing::write_file(script, "0 main window.started = 1\n");
  const auto latin1 = dir / "latin1.txt";
  vo::testing::write_file(latin1, "0 main window.x = '\xe9'\n");
  int started = 0;
  env_.start = [&started, this](std::function<void()> body) {
    ++started;
    body();
    return true;
  };
  const struct {
    const char* test;
    const char* file;
    int runs;
  } cases[] = {
      {"", script.c_str(), 1}, {nullptr, script.c_str(), 0},
      {"", nullptr, 0},        {"", (dir / "missing.txt").c_str(), 0},
      {"", latin1.c_str(), 0},
  };
  for (const auto& c : cases) {
    env_.options = options_from({{"VO_TEST", c.test}, {"VO_TEST_SCRIPT", c.file}});
    started = 0;
    ::testing::internal::CaptureStderr();
    test_script(env_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(started, c.runs) << (c.file ? c.file : "(unset)");
    EXPECT_EQ(err, c.runs ? "test script: 0s main\n" : "");
  }
}

TEST_F(RunnerTest, ARunnerThreadThatCannotBeCreatedEndsTheProcess) {
  TempDir dir;
  vo::testing::write_file(dir / "script.txt", "0 main 1\n");
  env_.options = options_from({{"VO_TEST", ""}, {"VO_TEST_SCRIPT", (dir / "script.txt").c_str()}});
  env_.start = [](std::function<void()>) -> bool {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_EXIT(test_script(env_), ::testing::ExitedWithCode(101), "failed to spawn thread");
}

}  // namespace
}  // namespace vo::harness
