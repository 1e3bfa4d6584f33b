/*
 * Runs the shared shell contract against the fake in threaded mode, then checks the drained mode
 * by itself. The drained tests make calls or queue work, drain where something is queued, and read
 * the records back. Where events are tested, "main" is granted permissions in the config and
 * "game" is not, so emit_to() reaches the first and passes over the second.
 */
#include "shell/fake/fake_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/contract_test.h"

namespace vo::shell {
namespace {

// The contract runs against the fake as a platform shell: thread pools and an event loop.
ShellBackend threaded_fake() {
  // Makes a new fake on each call from the config it is handed, so one entry serves both suites
  // below.
  return {"fake", [](ShellConfig config) -> std::unique_ptr<ShellEngine> {
            return std::make_unique<FakeShell>(std::move(config), FakeLoop::threaded);
          }};
}

INSTANTIATE_TEST_SUITE_P(fake, ShellContract, ::testing::Values(threaded_fake()), backend_name);
INSTANTIATE_TEST_SUITE_P(fake, ShellContractConcurrent, ::testing::Values(threaded_fake()),
                         backend_name);

// What follows is the drained fake as the application's tests use it.

WindowOptions window(const char* label) {
  WindowOptions o;
  o.label = label;
  o.url = "vo-app://launcher/index.html";
  return o;
}

TEST(shell_fake, queued_work_runs_in_order_when_drained_and_run_returns_when_idle) {
  FakeShell shell;
  std::vector<std::string> log;
  shell.set_setup([&log](Shell& s) -> Status {
    log.push_back("setup");
    s.run_blocking([&log] { log.push_back("blocking"); });
    s.run_async([&log, &s] {
      log.push_back("async");
      s.post_main([&log] { log.push_back("queued by a task"); });
    });
    // The result of the build is also the result of the setup step, so a window that cannot be
    // built would fail the setup.
    return s.build_window(window("main"));
  });
  EXPECT_TRUE(shell.post_main([&log] { log.push_back("before run"); }));
  EXPECT_TRUE(log.empty());  // nothing runs before the queue is drained
  // The window stays open, yet run() returns once nothing is left to do; the shell goes on.
  EXPECT_EQ(shell.run(), 0);
  // "before run" was queued before run() and so precedes the setup. The setup queues "blocking"
  // and "async"; the async task then appends its own task behind them.
  EXPECT_EQ(log, (std::vector<std::string>{"before run", "setup", "blocking", "async",
                                           "queued by a task"}));
  EXPECT_FALSE(shell.loop_ended());
  EXPECT_TRUE(shell.post_main([&log] { log.push_back("after run"); }));
  shell.drain();
  EXPECT_EQ(log.back(), "after run");
  shell.exit(3);
  // exit() only queues its task; the status and the end of the loop show after this drain.
  shell.drain();
  EXPECT_EQ(shell.exit_status(), 3);
  EXPECT_TRUE(shell.loop_ended());
}

TEST(shell_fake, records_what_the_code_under_test_did) {
  ShellConfig config;
  config.permissions.grant("main", {true, {}});
  FakeShell shell(config);
  // The failure is used up by one build, and the same label can be built right after it. Of the
  // three builds tried, built() keeps two.
  shell.fail_next_build("cannot build");
  EXPECT_EQ(shell.build_window(window("main")).error(), "cannot build");
  ASSERT_TRUE(shell.build_window(window("main")));
  ASSERT_TRUE(shell.build_window(window("game")));
  // These calls come from the thread that made the fake, so they take effect without a drain.
  EXPECT_TRUE(shell.eval("game", "go()"));
  EXPECT_TRUE(shell.set_position("game", {-20000, -20000}));
  EXPECT_TRUE(shell.focus("game"));
  // emit() is recorded at once, from any thread; emit_to() only reaches a page with the
  // interface.
  std::thread([&shell] { EXPECT_TRUE(shell.emit("patch", R"({"phase":"query"})")); }).join();
  EXPECT_TRUE(shell.emit_to("main", "recheck", "null"));
  // Still returns true for a window without the page interface; the count of two below shows that
  // the event was not recorded.
  EXPECT_TRUE(shell.emit_to("game", "recheck", "null"));
  // The byte 0xff cannot occur in UTF-8, so the event name is refused and nothing is recorded.
  EXPECT_FALSE(shell.emit("bad\xff", "null"));

  EXPECT_EQ(shell.built().size(), 2u);
  auto game = shell.window("game");
  ASSERT_TRUE(game);
  EXPECT_EQ(game->evals, (std::vector<std::string>{"go()"}));
  EXPECT_EQ(game->position, (Point{-20000, -20000}));
  EXPECT_EQ(game->focus_calls, 1);
  auto e = shell.emitted();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].target, "*");
  EXPECT_EQ(e[0].payload, R"({"phase":"query"})");
  EXPECT_EQ(e[1].target, "main");
  EXPECT_EQ(e[1].event, "recheck");
}

TEST(shell_fake, events_for_a_page_still_loading_wait_for_its_first_load) {
  ShellConfig config;
  config.permissions.grant("main", {true, {}});
  FakeShell shell(config);
  // Has to come before the builds, since each window takes this setting when it is built.
  shell.hold_page_loads(true);
  ASSERT_TRUE(shell.build_window(window("main")));
  ASSERT_TRUE(shell.build_window(window("game")));  // no page interface: no events at all
  // Two more than the queue holds: the two oldest go, each with a line.
  const int sent = int(FakeShell::kMaxPendingEvents) + 2;
  ::testing::internal::CaptureStderr();
  // The payload is the running number, so the result shows which events were lost and in what
  // order the others came.
  for (int i = 0; i < sent; ++i) EXPECT_TRUE(shell.emit_to("main", "patch", std::to_string(i)));
  EXPECT_TRUE(shell.emit_to("game", "patch", "0"));
  // Both lines are about "main"; the event for "game" is passed over without a message.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "shell: window main: the event patch was dropped before its page loaded\n"
            "shell: window main: the event patch was dropped before its page loaded\n");
  EXPECT_TRUE(shell.emitted().empty());

  shell.finish_page_load("main");
  EXPECT_TRUE(shell.emit_to("main", "recheck", "null"));  // loaded: at once
  shell.finish_page_load("main");                         // a later load changes nothing
  std::vector<std::string> got;
  for (const auto& e : shell.emitted()) got.push_back(e.target + " " + e.event + " " + e.payload);
  std::vector<std::string> want;
  // Starts at 2 because events 0 and 1 were pushed out, which leaves exactly kMaxPendingEvents of
  // them, followed by the one sent after the load.
  for (int i = 2; i < sent; ++i) want.push_back("main patch " + std::to_string(i));
  want.push_back("main recheck null");
  EXPECT_EQ(got, want);
}

TEST(shell_fake, requests_reach_the_handler_of_their_scheme) {
  FakeShell shell;
  // The handler returns before it answers: it queues a task holding a copy of the responder, and
  // the drain inside request() runs that task.
  ASSERT_TRUE(shell.register_scheme("velmo", [&shell](SchemeRequest req, SchemeResponder r) {
    shell.run_blocking([req, r] {
      SchemeResponse resp;
      resp.body = req.method + " " + req.uri;
      r.respond(resp);
    });
  }));
  auto r = shell.request("velmo", {"game", "GET", "velmo://x/oyna", {}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "GET velmo://x/oyna");
  // This scheme works without register_scheme. A 404 is still an answer, unlike the nullopt for an
  // unknown scheme below.
  auto own = shell.request("vo-app", {"main", "GET", "vo-app://launcher/index.html", {}, {}});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->status, 404);  // no assets in this shell
  EXPECT_EQ(shell.request("nosuch", {"game", "GET", "nosuch://x/", {}, {}}), std::nullopt);
}

TEST(FakeShellConcurrent, calls_from_other_threads_wait_for_the_next_drain) {
  FakeShell shell;
  ASSERT_TRUE(shell.build_window(window("main")));
  std::atomic<bool> done{false};
  // Starts as a failure, so the last check holds only if show() itself returned success.
  Status shown = fail("not yet");
  std::thread caller([&] {
    shown = shell.show("main");
    done = true;
  });
  // show() blocks its thread until a drain runs it, and it may be queued at any moment, so one
  // drain could come too early. Joining before draining would wait forever.
  while (!done) {
    shell.drain();
    std::this_thread::yield();
  }
  caller.join();
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace vo::shell
