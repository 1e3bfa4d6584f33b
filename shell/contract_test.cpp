/*
 * Runs one set of behaviour tests against a shell backend supplied as the test parameter, so that
 * backends can be held to the same windows, page calls, schemes, threads and shutdown. A test
 * makes an engine, registers its handlers and a setup function, then calls run(), which blocks
 * until the loop ends. The setup builds windows and starts the work that leads to the exit. Calls
 * that answer at once are checked on the spot; later results are collected in captured locals and
 * compared after run() has returned. A watchdog turns a loop that hangs into exit status 124.
 */
#include "shell/contract_test.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vo::shell {

std::unique_ptr<ShellEngine> ShellContract::make(ShellConfig config) {
  // Filled in only where the test left them empty, so a test can still pass names of its own.
  if (config.app_name.empty()) config.app_name = "shell contract";
  if (config.bundle_id.empty()) config.bundle_id = "org.velmo.shell-contract";
  return GetParam().make(std::move(config));
}

// The label doubles as the title. Size and flags are usable as they stand, so a test that spoils
// one option sees the refusal for that option and no other.
WindowOptions hidden_window(const std::string& label, Point at, const char* url) {
  WindowOptions o;
  o.label = label;
  o.url = url;
  o.title = label;
  o.inner_size = {300, 200};
  o.position = at;
  o.visible = false;
  o.focused = false;
  return o;
}

// Runs the loop on the calling thread and returns its status. With `err`, stderr is captured from
// before the watchdog starts until after it has been joined, so lines printed while the loop shuts
// down are included.
int ShellContract::run(ShellEngine& shell, std::string* err) {
  if (err) ::testing::internal::CaptureStderr();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, so it is false only when 60 seconds have passed and
    // the loop is still running. Spurious wake-ups just go back to waiting.
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) shell.exit(124);
  });
  const int status = shell.run();
  {
    // Set under the lock: otherwise the watchdog could read false, miss the notification sent
    // before it sleeps, and hold up the join for the full 60 seconds.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The thread refers to mu, cv and done, so it must end before they go out of scope; destroying a
  // thread that is still joinable would also terminate the program.
  watchdog.join();
  if (err) *err = ::testing::internal::GetCapturedStderr();
  return status;
}

namespace {

constexpr const char* kAppPage = "vo-app://launcher/index.html";

// Folds an outcome into one string, so a single EXPECT_EQ covers success and failure and prints
// the unexpected text.
std::string error_of(const Status& s) {
  return s ? "ok" : s.error();
}

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error();
}

// Only the label main gets a grant. A window such as game has none, which is what gives the
// page-call test its not-allowed reply.
ShellConfig with_launcher_grant() {
  ShellConfig c;
  c.permissions.grant("main", {true, {std::string(kOpAsk)}});
  return c;
}

// The label has to be main, because with_launcher_grant() grants by label, and the page is the
// application's own.
WindowOptions launcher_window() {
  return hidden_window("main", {-20000, -20000}, kAppPage);
}

// ---- windows ----

TEST_P(ShellContract, windows_are_found_by_label_and_listed_in_build_order) {
  auto shell = make();
  shell->set_setup([](Shell& s) -> Status {
    if (Status b = s.build_window(hidden_window("main")); !b) return b;
    if (Status b = s.build_window(hidden_window("game", {40, 50})); !b) return b;
    // The refused build must leave the list untouched, which the next check shows: main appears
    // once and keeps its place before game.
    EXPECT_EQ(error_of(s.build_window(hidden_window("main"))),
              "a window labelled main exists already");
    EXPECT_EQ(s.windows(), (std::vector<std::string>{"main", "game"}));
    EXPECT_EQ(*s.is_visible("main"), false);
    EXPECT_EQ(*s.position("main"), (Point{-20000, -20000}));

    EXPECT_TRUE(s.show("game"));
    EXPECT_EQ(*s.is_visible("game"), true);
    EXPECT_TRUE(s.hide("game"));
    EXPECT_EQ(*s.is_visible("game"), false);
    EXPECT_TRUE(s.set_position("game", {-20000, -19000}));
    EXPECT_EQ(*s.position("game"), (Point{-20000, -19000}));
    EXPECT_TRUE(s.focus("game"));
    EXPECT_TRUE(s.unminimize("game"));
    EXPECT_TRUE(s.eval("game", "1 + 1"));

    // A closed window's label is free again; the new window comes last.
    EXPECT_TRUE(s.close("game"));
    EXPECT_FALSE(s.has_window("game"));
    EXPECT_EQ(error_of(s.close("game")), "no window labelled game");
    if (Status b = s.build_window(hidden_window("game")); !b) return b;
    if (Status b = s.build_window(hidden_window("tool")); !b) return b;
    // Closing main does not end the loop while other windows are open. Here game was built again
    // before tool, so the list reads game, tool.
    EXPECT_TRUE(s.close("main"));
    EXPECT_EQ(s.windows(), (std::vector<std::string>{"game", "tool"}));
    EXPECT_TRUE(s.close("tool"));
    EXPECT_TRUE(s.close("game"));  // the last one: the loop ends
    return {};
  });
  EXPECT_EQ(run(*shell), 0);
}

TEST_P(ShellContract, every_window_operation_names_a_missing_label) {
  using Op = std::function<std::string(Shell&)>;
  // The operations return different types, so each entry reduces its result to text and one loop
  // can compare them all.
  const std::pair<const char*, Op> ops[] = {
      {"show", [](Shell& s) { return error_of(s.show("nobody")); }},
      {"hide", [](Shell& s) { return error_of(s.hide("nobody")); }},
      {"unminimize", [](Shell& s) { return error_of(s.unminimize("nobody")); }},
      {"focus", [](Shell& s) { return error_of(s.focus("nobody")); }},
      {"set_position",
       [](Shell& s) {
         return error_of(s.set_position("nobody", {1, 2}));
       }},
      {"position", [](Shell& s) { return error_of(s.position("nobody")); }},
      {"is_visible", [](Shell& s) { return error_of(s.is_visible("nobody")); }},
      {"close", [](Shell& s) { return error_of(s.close("nobody")); }},
      {"set_window_event_handler",
       [](Shell& s) { return error_of(s.set_window_event_handler("nobody", [](WindowEvent) {})); }},
      {"eval", [](Shell& s) { return error_of(s.eval("nobody", "1")); }},
      {"emit_to", [](Shell& s) { return error_of(s.emit_to("nobody", "patch", "null")); }},
      {"run_with_webview",
       [](Shell& s) {
         return error_of(s.run_with_webview("nobody", [](const NativeHandles&) {}));
       }},
  };
  auto shell = make();
  shell->set_setup([&ops](Shell& s) -> Status {
    // One window exists, so the error comes from the unknown label and not from an empty shell.
    // Closing it afterwards ends the loop with status 0.
    if (Status b = s.build_window(hidden_window("main")); !b) return b;
    for (const auto& [name, op] : ops) EXPECT_EQ(op(s), "no window labelled nobody") << name;
    return s.close("main");
  });
  EXPECT_EQ(run(*shell), 0);
}

TEST_P(ShellContract, unusable_window_options_are_refused_before_anything_is_built) {
  // Starts from usable options and spoils one of them. The label differs from case to case, and
  // the expected text has to name it.
  auto with = [](const char* label, std::function<void(WindowOptions&)> change) {
    WindowOptions o = hidden_window(label);
    change(o);
    return o;
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // NaN needs a case of its own: each ordering comparison with it is false, so a check written as
  // "size <= 0" would let it through. Infinity passes such a check as well.
  const std::pair<WindowOptions, const char*> cases[] = {
      {with("", [](WindowOptions&) {}), "window: the label is empty"},
      {with("a", [](WindowOptions& o) { o.url = "index.html"; }),
       "window a: not an absolute address: index.html"},
      {with("b",
            [](WindowOptions& o) {
              o.inner_size = {0, 560};
            }),
       "window b: unusable inner size"},
      {with("c",
            [inf](WindowOptions& o) {
              o.inner_size = {900, inf};
            }),
       "window c: unusable inner size"},
      {with("d",
            [nan](WindowOptions& o) {
              o.min_inner_size = Size{nan, 540};
            }),
       "window d: unusable minimum inner size"},
      {with("e",
            [](WindowOptions& o) {
              o.min_inner_size = Size{900, -1};
            }),
       "window e: unusable minimum inner size"},
  };
  auto shell = make();
  shell->set_setup([&cases](Shell& s) -> Status {
    for (const auto& [options, text] : cases) {
      EXPECT_EQ(error_of(s.build_window(options)), text) << options.label;
    }
    EXPECT_TRUE(s.windows().empty());
    // Nothing was built, so there is no last window whose closing could end the loop; the exit has
    // to be asked for.
    s.exit(0);
    return {};
  });
  EXPECT_EQ(run(*shell), 0);
}

TEST_P(ShellContract, the_destroyed_event_comes_once_after_the_window_has_left_the_list) {
  auto shell = make();
  std::vector<std::string> log;
  shell->set_setup([&log](Shell& s) -> Status {
    if (Status b = s.build_window(hidden_window("main")); !b) return b;
    if (Status b = s.build_window(hidden_window("game")); !b) return b;
    // This handler is there to be replaced. If both were kept, "old" would appear in the log.
    EXPECT_TRUE(s.set_window_event_handler("game", [&log](WindowEvent) { log.push_back("old"); }));
    // Replaced: only the new handler runs.
    EXPECT_TRUE(s.set_window_event_handler("game", [&log, &s](WindowEvent e) {
      log.push_back(std::string(e == WindowEvent::destroyed ? "destroyed" : "?") +
                    (s.on_main_thread() ? " on main" : " off main") +
                    (s.has_window("game") ? " listed" : " gone") + " of " +
                    std::to_string(s.windows().size()));
    }));
    // A handler that throws is reported; the window goes all the same and the loop ends.
    EXPECT_TRUE(s.set_window_event_handler("main", [&log](WindowEvent) {
      log.push_back("main");
      throw std::runtime_error("boom");
    }));
    // Closing from a pool task means the event has to be carried to the main thread, which the log
    // text records as "on main".
    s.run_async([&s] { EXPECT_TRUE(s.close("game")); });
    // Main is closed only after game has left the list. Without the wait, main could go first and
    // the count in the log would be 0 instead of 1.
    s.run_blocking([&s] {
      while (s.has_window("game")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(s.close("main"));
    });
    return {};
  });
  std::string err;
  const int status = run(*shell, &err);
  EXPECT_EQ(status, 0);
  // "gone of 1" means that game was already off the list when its handler ran and only main was
  // left.
  EXPECT_EQ(log, (std::vector<std::string>{"destroyed on main gone of 1", "main"}));
  EXPECT_NE(err.find("shell: window main: the destroyed handler failed: boom\n"), std::string::npos)
      << err;
}

TEST_P(ShellContract, a_handler_given_with_the_build_hears_a_window_closed_at_once) {
  auto shell = make();
  std::vector<std::string> log;
  shell->set_setup([&log](Shell& s) -> Status {
    if (Status b = s.build_window(hidden_window("main")); !b) return b;
    WindowOptions game = hidden_window("game");
    // The handler travels with the options, so it is in place before the window can be closed. One
    // set after build_window() could come too late when another thread closes the window in
    // between.
    game.on_event = [&log, &s](WindowEvent) {
      log.push_back(s.has_window("game") ? "destroyed, still listed" : "destroyed");
    };
    if (Status b = s.build_window(game); !b) return b;
    // Closed before anyone could have set a handler of their own.
    EXPECT_TRUE(s.close("game"));
    EXPECT_TRUE(s.close("main"));
    return {};
  });
  EXPECT_EQ(run(*shell), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"destroyed"}));
}

TEST_P(ShellContract, native_handles_are_given_at_once_on_the_main_thread_only) {
  auto shell = make();
  std::vector<std::string> log;
  shell->set_setup([&log](Shell& s) -> Status {
    if (Status b = s.build_window(hidden_window("main")); !b) return b;
    // The setup runs on the main thread, so the handles come back directly and no callback is
    // needed.
    Result<NativeHandles> h = s.native_handles("main");
    log.push_back(h && h->label == "main" && h->window && h->webview ? "main handles" : "none");
    log.push_back(error_of(s.native_handles("nosuch")));
    // From a pool thread the same call must fail with a text instead of waiting for the main
    // thread.
    s.run_blocking([&s, &log] {
      Result<NativeHandles> off = s.native_handles("main");
      // The capture turns the outcome into text while still on the pool thread, but the push
      // happens on the main thread. The log is thus touched by one thread only and needs no lock.
      s.post_main([&s, &log, text = error_of(off)] {
        log.push_back(text);
        EXPECT_TRUE(s.close("main"));
      });
    });
    return {};
  });
  EXPECT_EQ(run(*shell), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"main handles", "no window labelled nosuch",
                                           "native handles of main: only on the main thread"}));
}

// Builds window "main" with a handler that notes its destroyed event in `destroyed`.
Status build_watched_main(Shell& s, bool& destroyed) {
  if (Status b = s.build_window(hidden_window("main")); !b) return b;
  return s.set_window_event_handler("main", [&destroyed](WindowEvent) { destroyed = true; });
}

TEST_P(ShellContract, exit_ends_the_loop_with_its_status_and_without_destroyed_events) {
  auto shell = make();
  bool destroyed = false;
  shell->set_setup([&destroyed](Shell& s) -> Status {
    if (Status b = build_watched_main(s, destroyed); !b) return b;
    // Asked for from a pool thread while main is still open, so status 7 can only come from this
    // call and not from a last window closing.
    s.run_blocking([&s] { s.exit(7); });
    return {};
  });
  EXPECT_EQ(run(*shell), 7);
  // Destroying the engine here, while `destroyed` is still alive, lets a late event be noticed by
  // the check below.
  shell.reset();  // the window goes with the shell, quietly
  EXPECT_FALSE(destroyed);
}

TEST_P(ShellContract, a_failed_setup_ends_the_run_with_101_and_one_line) {
  auto shell = make();
  bool destroyed = false;
  shell->set_setup([&destroyed](Shell& s) -> Status {
    if (Status b = build_watched_main(s, destroyed); !b) return b;
    // The line break in the error is deliberate: the report has to show it as a backslash and an
    // n, so that the failure stays on one log line.
    return fail("main: no\nwindow");
  });
  std::string err;
  const int status = run(*shell, &err);
  EXPECT_EQ(status, 101);
  EXPECT_NE(err.find("shell: setup failed: main: no\\nwindow\n"), std::string::npos) << err;
  shell.reset();
  EXPECT_FALSE(destroyed);
}

TEST_P(ShellContract, the_quit_hook_runs_once_on_the_main_thread_as_the_loop_begins_to_end) {
  struct Case {
    const char* name;
    std::function<Status(Shell&)> setup;
    int status;
    // Shows how the loop came to end: 0 after the last window closed, 1 after an exit, since exit
    // leaves the open window in the list.
    std::size_t windows_at_the_hook;  // what is still there when the hook runs
  };
  const Case cases[] = {
      {"the last window closed",
       [](Shell& s) -> Status {
         if (Status b = s.build_window(hidden_window("main")); !b) return b;
         if (Status b = s.build_window(hidden_window("game")); !b) return b;
         (void)s.close("game");
         // Game is gone by now, so closing main from the pool empties the list and ends the loop
         // with status 0.
         s.run_blocking([&s] { (void)s.close("main"); });
         return {};
       },
       0, 0},
      {"exit asked for twice",
       [](Shell& s) -> Status {
         if (Status b = s.build_window(hidden_window("main")); !b) return b;
         // The first status wins: the later exit(4) from the pool changes neither the result 3 nor
         // the number of times the hook runs.
         s.exit(3);
         s.run_blocking([&s] { s.exit(4); });
         return {};
       },
       3, 1},
      {"a failed setup", [](Shell&) -> Status { return fail("no window"); }, 101, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = make();
    std::vector<std::string> hooks;
    // The hook is called without arguments, so it reaches the engine through this reference.
    ShellEngine& engine = *shell;
    shell->set_quit_hook([&hooks, &engine] {
      hooks.push_back((engine.on_main_thread() ? "on main, " : "off main, ") +
                      std::to_string(engine.windows().size()) + " windows");
    });
    shell->set_setup(c.setup);
    // Captured in each case because the failed setup prints its error; the text itself is not
    // compared here.
    std::string err;
    EXPECT_EQ(run(*shell, &err), c.status);
    // Comparing with a list of one entry also checks that the hook ran exactly once.
    EXPECT_EQ(hooks, std::vector<std::string>{"on main, " + std::to_string(c.windows_at_the_hook) +
                                              " windows"});
  }
}

TEST_P(ShellContract, run_with_webview_hands_the_handles_over_later_on_the_main_thread) {
  auto shell = make();
  std::vector<std::string> log;
  shell->set_setup([&log](Shell& s) -> Status {
    if (Status b = s.build_window(hidden_window("main")); !b) return b;
    if (Status b = s.build_window(hidden_window("game")); !b) return b;
    EXPECT_TRUE(s.run_with_webview("main", [&log, &s](const NativeHandles& h) {
      log.push_back(h.label + (h.window && h.webview ? " handles" : " no handles") +
                    (s.on_main_thread() ? " on main" : " off main"));
      (void)s.close("main");
    }));
    // Closed before its turn came: the callback does not run.
    EXPECT_TRUE(
        s.run_with_webview("game", [&log](const NativeHandles&) { log.push_back("game"); }));
    // The callback for game is still waiting at this point, because callbacks do not run inside
    // the call that asks for them. Closing the window must cancel it.
    EXPECT_TRUE(s.close("game"));
    log.push_back("asked");
    return {};
  });
  EXPECT_EQ(run(*shell), 0);
  // "asked" comes first although it was logged last in the setup, which proves that the handles
  // are handed over later.
  EXPECT_EQ(log, (std::vector<std::string>{"asked", "main handles on main"}));
}

TEST_P(ShellContract, calls_after_the_loop_has_ended_fail_instead_of_waiting) {
  auto shell = make();
  std::vector<std::string> got;
  shell->set_setup([&got](Shell& s) -> Status {
    if (Status b = s.build_window(hidden_window("main")); !b) return b;
    // Asked as the last window goes: the question's turn never comes, yet it is answered.
    EXPECT_TRUE(s.set_window_event_handler("main", [&got, &s](WindowEvent) {
      s.ask({"Quit?", "Velmo Online", ""}, [&got](bool yes) { got.push_back(yes ? "yes" : "no"); });
      s.pick_folder("Folder", "", [&got](std::optional<std::string> path) {
        got.push_back(path.value_or("(none)"));
      });
    }));
    return s.close("main");
  });
  ASSERT_EQ(run(*shell), 0);
  // A thread other than the one that ran the loop: there is no longer a main loop to carry its
  // calls, so a call that waited for one would hang. Joining at once means `got` needs no lock.
  std::thread([&] {
    got.push_back(error_of(shell->show("main")));
    got.push_back(error_of(shell->build_window(hidden_window("late"))));
    got.push_back(shell->windows().empty() ? "no windows" : "windows");
    got.push_back(shell->post_main([] {}) ? "posted" : "not posted");
    // Dialogs still answer, at once.
    shell->ask({"Delete?", "Velmo Online", ""},
               [&got](bool yes) { got.push_back(yes ? "yes" : "no"); });
    shell->pick_folder("Folder", "", [&got](std::optional<std::string> path) {
      got.push_back(path.value_or("(none)"));
    });
  }).join();
  // The first two answers belong to the dialogs opened from the destroyed handler. The other six
  // come from the thread, in the order of its calls.
  EXPECT_EQ(got, (std::vector<std::string>{"no", "(none)", "the shell has stopped",
                                           "the shell has stopped", "no windows", "not posted",
                                           "no", "(none)"}));
}

// ---- pages ----

TEST_P(ShellContract, events_need_a_utf8_name_and_a_json_payload) {
  struct Case {
    // A std::string rather than a char pointer, because one name contains a NUL byte and is built
    // with its length, 6. From a plain literal it would end after "pa" and pass as a good name.
    std::string event;
    std::string payload;
    std::string error;  // "ok" for success
  };
  // The payload must be one complete JSON value: "1 2" holds two, and a string with a byte that is
  // not UTF-8 is refused as not JSON. A bad event name is reported without being quoted, while a
  // bad payload names its event.
  const Case cases[] = {
      {"patch", R"({"phase":"query","n":[1,2.5,null,true]})", "ok"},
      {"recheck", "null", "ok"},
      {"p\xc3\xa4tch \xe2\x9c\x93", R"("\u2028</script>")", "ok"},
      {"patch", "{phase}", "emit patch: the payload is not JSON"},
      {"patch", "", "emit patch: the payload is not JSON"},
      {"patch", "1 2", "emit patch: the payload is not JSON"},
      {"patch", "\"\xff\"", "emit patch: the payload is not JSON"},
      {"\xc3\x28", "null", "emit: the event name is not UTF-8 text"},
      {"\xed\xa0\x80", "null", "emit: the event name is not UTF-8 text"},  // a surrogate
      {"\xc0\xaf", "null", "emit: the event name is not UTF-8 text"},      // overlong
      {std::string("pa\0tch", 6), "null", "emit: the event name is not UTF-8 text"},
  };
  auto shell = make(with_launcher_grant());
  shell->set_setup([&cases](Shell& s) -> Status {
    if (Status b = s.build_window(launcher_window()); !b) return b;
    for (const Case& c : cases) {
      // Both ways of sending must judge the same input alike. The window main exists, so emit_to
      // can fail here only over the name or the payload.
      EXPECT_EQ(error_of(s.emit(c.event, c.payload)), c.error) << c.event << " " << c.payload;
      EXPECT_EQ(error_of(s.emit_to("main", c.event, c.payload)), c.error)
          << c.event << " " << c.payload;
    }
    return s.close("main");
  });
  EXPECT_EQ(run(*shell), 0);
}

TEST_P(ShellContract, every_page_call_is_answered_exactly_once_on_the_main_thread) {
  struct Case {
    const char* window;
    const char* page;
    const char* text;
    Reply reply;
  };
  // Permission depends on both the window and its page: main is refused when its page has another
  // address, and game is refused even on the application's own page. The refusal comes before the
  // handler, which would have answered echo.
  const Case cases[] = {
      {"main", kAppPage, R"({"cmd":"echo","args":{"a":[1,"x"]}})",
       Reply::success(R"({"a":[1,"x"]})")},
      {"main", kAppPage, R"({"cmd":"later"})", Reply::success("[1]")},
      {"main", kAppPage, R"({"cmd":"forgets"})", Reply::rejection(no_reply_text("forgets"))},
      {"main", kAppPage, R"({"cmd":"throws"})", Reply::rejection("boom")},
      {"main", kAppPage, R"({"cmd":"nosuch"})", Reply::rejection(not_found_text("nosuch"))},
      {"main", kAppPage, "nonsense", Reply::rejection("malformed command message")},
      {"main", "velmo://example.org/oyna", R"({"cmd":"echo"})",
       Reply::rejection(not_allowed_text("main", "echo"))},
      {"game", kAppPage, R"({"cmd":"echo"})", Reply::rejection(not_allowed_text("game", "echo"))},
  };
  constexpr int kCases = std::size(cases);

  auto shell = make(with_launcher_grant());
  // Keyed by case number. Appending through operator[] creates the entry, so the map's size is the
  // number of cases answered at least once.
  std::map<int, std::vector<Reply>> replies;
  int off_main = 0;
  ShellEngine& engine = *shell;
  shell->set_command_handler([&engine](Invocation& inv) -> bool {
    // The comma runs resolve() first, drops its result and then returns true, meaning that the
    // command is known.
    if (inv.command == "echo") return inv.reply.resolve(inv.args.all_json()), true;
    // The exception must not leave the loop: its text becomes the rejection that the page sees.
    if (inv.command == "throws") throw std::runtime_error("boom");
    // Claims the command but keeps no copy of `reply`. When the Invocation goes, the last
    // Responder goes with it and sends the no-reply rejection.
    if (inv.command == "forgets") return true;
    if (inv.command == "later") {
      // Answered twice from a pool thread: the page sees the first answer only.
      engine.run_blocking([reply = inv.reply] {
        // The captured copy keeps the call open after the handler has returned, so the answer may
        // come later from the pool.
        reply.resolve("[1]");
        reply.reject("twice");
      });
      return true;
    }
    // False means that the command is unknown, and the shell then rejects the call with
    // not_found_text.
    return false;
  });
  shell->set_setup([&](Shell& s) -> Status {
    for (int i = 0; i < kCases; ++i) {
      const Case& c = cases[i];
      // Hands a message straight to the engine, as window label, page address and raw text, so no
      // page has to load or run a script. The case number is captured by value because replies
      // come after the loop variable has moved on.
      engine.page_message({c.window, c.page, c.text}, [&, i](Reply r) {
        if (!s.on_main_thread()) ++off_main;
        replies[i].push_back(std::move(r));
        if (replies.size() == std::size_t(kCases)) {
          // Late duplicates would arrive before a task posted now.
          s.run_blocking([&s] { s.post_main([&s] { s.exit(0); }); });
        }
      });
    }
    return {};
  });
  EXPECT_EQ(run(*shell), 0);
  EXPECT_EQ(off_main, 0);
  for (int i = 0; i < kCases; ++i) {
    SCOPED_TRACE(cases[i].text);
    // Exactly one: two replies would mean a duplicate got through, and none would mean that the
    // call was left hanging.
    ASSERT_EQ(replies[i].size(), 1u);
    EXPECT_EQ(replies[i][0], cases[i].reply);
  }
}

TEST_P(ShellContract, scheme_requests_reach_their_handler_and_are_answered_once) {
  auto shell = make();
  std::vector<std::thread> responders;  // main thread only
  // The name is reserved from the start, so the refusal does not depend on an earlier
  // registration.
  EXPECT_EQ(error_of(shell->register_scheme("vo-app", [](SchemeRequest, SchemeResponder) {})),
            "scheme vo-app is the shell's own");
  ASSERT_TRUE(shell->register_scheme("velmo", [&responders](SchemeRequest req, SchemeResponder r) {
    // Answered from a thread of its own, as the content server does.
    responders.emplace_back([req = std::move(req), r] {
      SchemeResponse resp;
      resp.body = req.method + " " + req.uri + " from " + req.window;
      r.respond(resp);
      resp.body = "twice";
      // A second answer from the same responder must be dropped; the answer count at the end of
      // the test would show it.
      r.respond(resp);
    });
  }));
  EXPECT_EQ(error_of(shell->register_scheme("velmo", [](SchemeRequest, SchemeResponder) {})),
            "scheme velmo is registered already");
  // The responder is destroyed unanswered when the handler returns, which has to give status 500
  // with "no response".
  ASSERT_TRUE(shell->register_scheme("drop", [](SchemeRequest, SchemeResponder) {}));
  // Unwinding drops the responder too, so the request is answered like the one for drop, and the
  // error is reported on stderr besides.
  ASSERT_TRUE(shell->register_scheme(
      "throws", [](SchemeRequest, SchemeResponder) { throw std::runtime_error("bad"); }));

  struct Case {
    const char* scheme;
    const char* uri;
    // What scheme_request() returns: whether the scheme is known. For nosuch it is false, yet the
    // request is still answered, since its responder is dropped.
    bool handled;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"velmo", "velmo://x/oyna", true, 200, "GET velmo://x/oyna from game"},
      // This shell has no assets: the table answers 404, no handler is asked.
      {"vo-app", "vo-app://launcher/index.html", true, 404, nullptr},
      {"drop", "drop://x/", true, 500, "no response"},
      {"throws", "throws://x/", true, 500, "no response"},
      {"nosuch", "nosuch://x/", false, 500, "no response"},
  };
  constexpr std::size_t kCases = std::size(cases);
  // Guards `answers`: the velmo reply arrives on a thread of its own, while others are given
  // during the scheme_request() call itself.
  std::mutex mu;
  std::map<std::size_t, std::vector<SchemeResponse>> answers;
  std::vector<bool> handled(kCases);
  ShellEngine& engine = *shell;
  shell->set_setup([&](Shell& s) -> Status {
    // The setup already counts as running, so schemes have to be registered before run().
    EXPECT_EQ(error_of(s.register_scheme("late", [](SchemeRequest, SchemeResponder) {})),
              "scheme late: the shell is running already");
    for (std::size_t i = 0; i < kCases; ++i) {
      SchemeResponder responder([&, i](SchemeResponse r) {
        std::lock_guard lock(mu);
        answers[i].push_back(std::move(r));
        // The size counts cases with at least one answer. The exit goes through the pool and back
        // to the main thread, so it is not asked for in the middle of the loop that is still
        // sending requests.
        if (answers.size() == kCases) s.run_blocking([&s] { s.post_main([&s] { s.exit(0); }); });
      });
      handled[i] = engine.scheme_request(cases[i].scheme, {"game", "GET", cases[i].uri, {}, {}},
                                         std::move(responder));
    }
    return {};
  });
  std::string err;
  const int status = run(*shell, &err);
  // The velmo thread may still be making its second respond() call when the loop ends. Once it is
  // joined, a duplicate would already be in `answers`.
  for (std::thread& t : responders) t.join();
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.find("shell: the throws handler failed: bad\n"), std::string::npos) << err;
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(cases[i].uri);
    EXPECT_EQ(handled[i], cases[i].handled);
    ASSERT_EQ(answers[i].size(), 1u);
    EXPECT_EQ(answers[i][0].status, cases[i].status);
    // A null body means that the case checks only the status, as for the 404 of the missing asset.
    if (cases[i].body) {
      EXPECT_EQ(answers[i][0].body, cases[i].body);
    }
  }
}

// ---- other threads ----

TEST_P(ShellContractConcurrent, calls_from_other_threads_are_carried_to_the_main_thread) {
  constexpr int kThreads = 2, kAsync = 2, kBlocking = 2;
  // Two plain threads, two async tasks and two blocking tasks make six workers, each with a window
  // under its own label.
  constexpr int kWorkers = kThreads + kAsync + kBlocking;
  auto shell = make(with_launcher_grant());
  std::mutex mu;
  std::vector<std::string> faults;
  std::atomic<int> destroyed_on_main{0}, left{kWorkers};
  std::vector<std::thread> threads;

  // Each worker owns one window and does everything the application does with one.
  auto work = [&](Shell& s, const std::string& label) {
    // Collects failures under the lock together with the worker's label, so one failed step does
    // not stop the others and the final comparison lists them all.
    auto check = [&](const std::string& what, bool ok) {
      if (ok) return;
      std::lock_guard lock(mu);
      faults.push_back(label + ": " + what);
    };
    check("off main", !s.on_main_thread());
    check("build", s.build_window(hidden_window(label)).ok());
    // Counts only events that arrive on the main thread, so an event lost or delivered elsewhere
    // leaves the total below six.
    check("handler", s.set_window_event_handler(label, [&s, &destroyed_on_main](WindowEvent) {
                        if (s.on_main_thread()) ++destroyed_on_main;
                      }).ok());
    check("show", s.show(label).ok());
    Result<bool> visible = s.is_visible(label);
    // Read back after show() from the same worker thread: the earlier call must have taken effect
    // by the time it returned.
    check("visible", visible && *visible);
    check("move", s.set_position(label, {-20000, -20001}).ok());
    Result<Point> at = s.position(label);
    check("position", at && *at == Point{-20000, -20001});
    check("eval", s.eval(label, "0").ok());
    check("emit_to", s.emit_to(label, "patch", "{}").ok());
    check("emit", s.emit("patch", "{}").ok());
    check("listed", s.has_window(label));
    check("close", s.close(label).ok());
    // close() must have taken the window off the list before it returns, even when called from
    // another thread.
    check("gone", !s.has_window(label));
    // The atomic countdown reaches 0 in exactly one worker, the last to finish. Main stays open
    // until then; otherwise the loop could end while some workers had not yet built their windows.
    if (--left == 0) check("close main", s.close("main").ok());
  };
  shell->set_setup([&](Shell& s) -> Status {
    if (Status b = s.build_window(launcher_window()); !b) return b;
    // The number is captured by value, because the task may run after this loop has moved on or
    // ended.
    for (int i = 0; i < kAsync; ++i) s.run_async([&, i] { work(s, "async" + std::to_string(i)); });
    for (int i = 0; i < kBlocking; ++i) {
      s.run_blocking([&, i] { work(s, "blocking" + std::to_string(i)); });
    }
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { work(s, "thread" + std::to_string(i)); });
    }
    return {};
  });
  EXPECT_EQ(run(*shell), 0);
  // Pool tasks belong to the shell, but these threads are the test's own and must end before the
  // locals they refer to are read or destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(destroyed_on_main.load(), kWorkers);
  EXPECT_TRUE(shell->windows().empty());
}

TEST_P(ShellContractConcurrent, main_thread_tasks_run_in_the_order_posted_and_survive_a_throw) {
  constexpr int kSources = 4, kTasks = 50;
  auto shell = make();
  // One row for each of the four threads and a fifth for the main thread, which posts as source
  // number 4.
  std::vector<std::vector<int>> seen(kSources + 1);  // main thread only
  int off_main = 0, total = 0;
  std::vector<std::thread> threads;
  shell->set_setup([&](Shell& s) -> Status {
    auto post_all = [&](int source) {
      for (int n = 0; n < kTasks; ++n) {
        // At n = 25 each source slips a throwing task in between its tasks 24 and 25. If the throw
        // stopped the queue, the rows would end at 24.
        if (n == kTasks / 2) {
          EXPECT_TRUE(s.post_main([] { throw std::runtime_error("oops"); }));
        }
        // Source and number are captured by value since the task runs later. The post must be
        // accepted: the shell exits only after the last counted task, so no source can still be
        // posting by then.
        EXPECT_TRUE(s.post_main([&, source, n] {
          if (!s.on_main_thread()) ++off_main;
          seen[source].push_back(n);
          // (4 + 1) * 50 = 250 counted tasks; the five throwing ones are not among them. The plain
          // int is enough because the tasks run one after another on the main thread.
          if (++total == (kSources + 1) * kTasks) s.exit(0);
        }));
      }
    };
    // Each thread gets its own copy of the closure, so it can go on posting after the setup has
    // returned and its local post_all is gone.
    for (int i = 0; i < kSources; ++i) threads.emplace_back(post_all, i);
    post_all(kSources);  // the main thread itself
    return {};
  });
  std::string err;
  const int status = run(*shell, &err);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(off_main, 0);
  std::vector<int> in_order(kTasks);
  for (int n = 0; n < kTasks; ++n) in_order[n] = n;
  // The order is promised for each source, not between sources, so each row is compared on its own
  // with 0 to 49.
  for (const std::vector<int>& s : seen) EXPECT_EQ(s, in_order);
  EXPECT_NE(err.find("shell: a main-thread task failed: oops\n"), std::string::npos) << err;
}

TEST_P(ShellContractConcurrent, pool_tasks_run_once_off_the_main_thread_and_hand_back_results) {
  struct AppState {
    int n = 4;
  };
  // 2 * 20 + 4 = 44 completions: 40 numbered tasks and the four run_blocking_then results. A fifth
  // such call needs this count raised, or the run ends before its result is in.
  static constexpr int kTasks = 20, kAll = 2 * kTasks + 4;
  auto shell = make();
  shell->manage(std::make_shared<AppState>());
  ShellEngine& engine = *shell;
  std::mutex mu;
  std::vector<int> ran(2 * kTasks);
  std::vector<std::string> results;
  int on_main = 0, finished = 0;
  // Under `mu`: one more task is done; the last one ends the run.
  auto one_done = [&] {
    if (engine.on_main_thread()) ++on_main;
    // Called with `mu` held, so exactly one caller sees the count reach 44. The exit is posted to
    // the main thread rather than made under the lock.
    if (++finished == kAll) engine.post_main([&engine] { engine.exit(0); });
  };
  // Numbers 0 to 19 are async tasks and 20 to 39 blocking ones, so a task that runs twice or not
  // at all can be told from its index.
  auto note = [&](int i) {
    std::lock_guard lock(mu);
    ++ran[i];
    one_done();
  };
  auto got = [&](std::string text) {
    std::lock_guard lock(mu);
    results.push_back(std::move(text));
    one_done();
  };
  shell->set_setup([&](Shell& s) -> Status {
    for (int i = 0; i < kTasks; ++i) {
      EXPECT_TRUE(s.run_async([&note, i] { note(i); }));
      EXPECT_TRUE(s.run_blocking([&note, i] { note(kTasks + i); }));
    }
    // The work reads the state registered with manage() from a pool thread and its value is passed
    // on to the second function, giving "4".
    run_blocking_then<int>(
        s, [&s] { return Result<int>(s.state<AppState>()->n); },
        [&got](Result<int> r) { got(r ? std::to_string(*r) : r.error()); });
    // A throw inside the work must still reach the second function, as an error that carries the
    // exception's text.
    run_blocking_then<int>(
        s, []() -> Result<int> { throw std::runtime_error("disk gone"); },
        [&got](Result<int> r) { got(r ? std::to_string(*r) : r.error()); });
    // An int is not a std::exception and has no text, so only the general "blocking task failed"
    // is left to report.
    run_blocking_then<void>(
        s, []() -> Status { throw 5; }, [&got](Status r) { got(r ? "ok" : r.error()); });
    // An error that is returned, not thrown, arrives unchanged and without the "blocking task
    // failed" prefix.
    run_blocking_then<void>(
        s, []() -> Status { return fail("offline: x"); },
        [&got](Status r) { got(r ? "ok" : r.error()); });
    return {};
  });
  EXPECT_EQ(run(*shell), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, std::vector<int>(2 * kTasks, 1));
  // The second functions count here as well, so this shows that results are also handed back off
  // the main thread.
  EXPECT_EQ(on_main, 0);
  // The four results finish in no fixed order, so they are sorted before the comparison.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"4", "blocking task failed",
                                               "blocking task failed: disk gone", "offline: x"}));
}

TEST_P(ShellContractConcurrent, the_shell_goes_away_while_pool_tasks_hand_work_to_each_other) {
  constexpr int kChains = 40;
  // Declared outside the block below so that they outlive the shell, whose pool tasks still write
  // to them while it is being destroyed. Atomics cannot be moved, so the vectors get their full
  // size at once.
  std::vector<std::atomic<int>> started(kChains), answered(kChains);
  {
    auto shell = make();
    shell->set_setup([&](Shell& s) -> Status {
      for (int i = 0; i < kChains; ++i) {
        // Blocking work whose result goes to the runtime, started from the runtime itself.
        s.run_async([&s, &started, &answered, i] {
          // Counted before the blocking work is requested, so a chain refused at that step still
          // has to be answered. A chain that never ran stays at 0 on both sides.
          ++started[i];
          run_blocking_then<int>(
              s,
              [i] {
                // Delays from 0 to 600 microseconds, for example 100 for i = 8, spread the chains
                // out so that the shutdown meets them at different stages.
                std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
                return Result<int>(i);
              },
              [&answered, i](Result<int> r) {
                // Two outcomes are allowed: the value, or the text that says the shell has
                // stopped.
                EXPECT_TRUE(r || r.error() == shell_stopped_text());
                ++answered[i];
              });
        });
      }
      // Asked for right after queueing, without waiting for a single chain, so that the shell
      // stops while work is still being passed between its pools.
      s.exit(0);
      return {};
    });
    EXPECT_EQ(run(*shell), 0);
  }  // the pools stop while chains are still on their way
  // Every chain that got under way is answered exactly once: with its value or as stopped.
  for (int i = 0; i < kChains; ++i) EXPECT_EQ(answered[i].load(), started[i].load()) << i;
}

}  // namespace
}  // namespace vo::shell
