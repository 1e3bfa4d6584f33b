#include "shell/fake/fake_shell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace vo::shell {
namespace {

WindowOptions window(const char* label, bool visible = true) {
  WindowOptions o;
  o.label = label;
  o.url = "vo-app://launcher/index.html";
  o.visible = visible;
  return o;
}

TEST(shell_fake, windows_live_by_label_and_the_last_close_ends_the_loop) {
  FakeShell shell;
  ASSERT_TRUE(shell.build_window(window("main", false)).ok());
  WindowOptions game = window("game");
  game.position = Point{-20000, -20000};
  ASSERT_TRUE(shell.build_window(game).ok());
  EXPECT_FALSE(shell.build_window(window("main")).ok());  // label in use
  EXPECT_EQ(shell.windows(), (std::vector<std::string>{"main", "game"}));
  EXPECT_EQ(*shell.is_visible("main"), false);
  EXPECT_EQ(*shell.position("game"), (Point{-20000, -20000}));
  EXPECT_TRUE(shell.show("main").ok());
  EXPECT_EQ(*shell.is_visible("main"), true);
  EXPECT_FALSE(shell.show("nobody").ok());
  EXPECT_FALSE(shell.position("nobody").ok());

  std::vector<std::string> events;
  ASSERT_TRUE(shell
                  .set_window_event_handler("game",
                                            [&](WindowEvent) {
                                              // Gone from the list by the time its handler runs.
                                              events.push_back(shell.has_window("game") ? "still"
                                                                                        : "gone");
                                            })
                  .ok());
  EXPECT_TRUE(shell.close("game").ok());
  EXPECT_EQ(events, (std::vector<std::string>{"gone"}));
  EXPECT_FALSE(shell.loop_ended());
  EXPECT_TRUE(shell.close("main").ok());
  EXPECT_TRUE(shell.loop_ended());
  EXPECT_FALSE(shell.close("main").ok());
}

TEST(shell_fake, unusable_window_options_are_refused) {
  FakeShell shell;
  WindowOptions no_label = window("");
  WindowOptions no_url = window("a");
  no_url.url = "index.html";
  WindowOptions zero = window("b");
  zero.inner_size = {0, 560};
  WindowOptions nan = window("c");
  nan.min_inner_size = Size{std::nan(""), 540};
  for (const WindowOptions& o : {no_label, no_url, zero, nan}) {
    EXPECT_FALSE(shell.build_window(o).ok()) << o.label;
  }
  shell.fail_next_build("cannot build");
  auto s = shell.build_window(window("main"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "cannot build");
  EXPECT_TRUE(shell.build_window(window("main")).ok());
}

TEST(shell_fake, events_must_be_json_and_are_recorded_in_order) {
  FakeShell shell;
  ASSERT_TRUE(shell.build_window(window("main")).ok());
  EXPECT_TRUE(shell.emit("patch", R"({"phase":"query"})").ok());
  EXPECT_TRUE(shell.emit_to("main", "recheck", "null").ok());
  EXPECT_FALSE(shell.emit("patch", "{phase}").ok());
  EXPECT_FALSE(shell.emit_to("nobody", "recheck", "null").ok());
  auto e = shell.emitted();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].target, "*");
  EXPECT_EQ(e[0].payload, R"({"phase":"query"})");
  EXPECT_EQ(e[1].target, "main");
  EXPECT_EQ(e[1].event, "recheck");
}

TEST(shell_fake, blocking_work_hands_its_result_or_its_failure_to_the_runtime) {
  FakeShell shell;
  std::vector<std::string> got;
  run_blocking_then<int>(
      shell, [] { return Result<int>(7); },
      [&](Result<int> r) { got.push_back(r ? std::to_string(*r) : r.error()); });
  run_blocking_then<int>(
      shell, []() -> Result<int> { throw std::runtime_error("disk gone"); },
      [&](Result<int> r) { got.push_back(r ? std::to_string(*r) : r.error()); });
  run_blocking_then<void>(
      shell, []() -> Status { throw 5; }, [&](Status r) { got.push_back(r ? "ok" : r.error()); });
  run_blocking_then<void>(
      shell, []() -> Status { return fail("offline: x"); },
      [&](Status r) { got.push_back(r ? "ok" : r.error()); });
  EXPECT_TRUE(got.empty());  // nothing runs before the queue is drained
  shell.drain();
  EXPECT_EQ(got, (std::vector<std::string>{"7", "blocking task failed: disk gone",
                                           "blocking task failed", "offline: x"}));
}

TEST(shell_fake, setup_runs_once_and_its_failure_ends_the_run_with_101) {
  FakeShell ok;
  int runs = 0;
  ok.set_setup([&](Shell& s) {
    ++runs;
    return s.build_window(window("main"));
  });
  EXPECT_EQ(ok.run(), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ok.built().size(), 1u);

  FakeShell failing;
  failing.set_setup([](Shell&) -> Status { return fail("no window"); });
  testing::internal::CaptureStderr();
  EXPECT_EQ(failing.run(), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shell: setup failed: no window\n");

  FakeShell exiting;
  exiting.set_setup([](Shell& s) -> Status {
    s.post_main([&s] { s.exit(3); });
    return {};
  });
  EXPECT_EQ(exiting.run(), 3);
  EXPECT_TRUE(exiting.loop_ended());
}

TEST(shell_fake, managed_state_is_found_by_type_from_any_thread) {
  struct AppState {
    int n = 4;
  };
  FakeShell shell;
  EXPECT_EQ(shell.state<AppState>(), nullptr);
  shell.manage(std::make_shared<AppState>());
  int seen = 0;
  std::thread([&] { seen = shell.state<AppState>()->n; }).join();
  EXPECT_EQ(seen, 4);
}

TEST(shell_fake, the_own_scheme_serves_the_assets_and_others_reach_their_handler) {
  FakeShell shell;
  EXPECT_FALSE(shell.register_scheme("vo-app", [](SchemeRequest, SchemeResponder) {}).ok());
  ASSERT_TRUE(shell
                  .register_scheme("velmo",
                                   [&shell](SchemeRequest req, SchemeResponder r) {
                                     shell.run_blocking([req, r] {
                                       SchemeResponse resp;
                                       resp.body = req.method + " " + req.uri;
                                       r.respond(resp);
                                     });
                                   })
                  .ok());
  EXPECT_FALSE(shell.register_scheme("velmo", [](SchemeRequest, SchemeResponder) {}).ok());
  auto r = shell.request("velmo", {"game", "GET", "velmo://x/oyna", {}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "GET velmo://x/oyna");
  // The app scheme has no assets in this shell: 404 from the table, not a handler.
  auto own = shell.request("vo-app", {"main", "GET", "vo-app://launcher/index.html", {}, {}});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->status, 404);
  // A handler that drops its responder still answers.
  ASSERT_TRUE(shell.register_scheme("drop", [](SchemeRequest, SchemeResponder) {}).ok());
  auto dropped = shell.request("drop", {"game", "GET", "drop://x/", {}, {}});
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->status, 500);
}

}  // namespace
}  // namespace vo::shell
