// Window tests of the GTK backend: run under a virtual X server (tests/on_display.py), one
// process per case.
// The shell's contract runs here against GTK; the cases below are what only a real platform
// shows: pages that load and call the shell, scheme answers from other threads, the capability
// layer and the native dialogs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/body_stream.h"
#include "shell/contract_test.h"
#include "shell/gtk/gtk_capabilities.h"
#include "shell/shell.h"

namespace vo::shell {
namespace {

void use_the_test_display() {
  setenv("GDK_BACKEND", "x11", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);  // no dconf daemon under the test X server
}

ShellBackend gtk_backend() {
  return {"gtk", [](ShellConfig config) -> std::unique_ptr<ShellEngine> {
            use_the_test_display();
            std::unique_ptr<Shell> shell = make_platform_shell(std::move(config));
            return std::unique_ptr<ShellEngine>(dynamic_cast<ShellEngine*>(shell.release()));
          }};
}

INSTANTIATE_TEST_SUITE_P(gtk, ShellContract, ::testing::Values(gtk_backend()), backend_name);
INSTANTIATE_TEST_SUITE_P(gtk, ShellContractConcurrent, ::testing::Values(gtk_backend()),
                         backend_name);

class shell_gtk : public ::testing::Test {
 protected:
  void SetUp() override { use_the_test_display(); }
};

// How long the demo executable may run: far beyond its own limit of 60 s, so that a run that
// hangs in a way the demo does not see still ends the case (a loaded machine needs a few seconds).
constexpr auto kSmokeLimit = std::chrono::seconds(180);

struct SmokeRun {
  std::vector<std::string> lines;  // its standard output and error, line by line
  int status = -1;                 // its wait status; -1 when it could not be started
  bool timed_out = false;          // it was still running at kSmokeLimit
};

// Runs the demo executable in a process group of its own and reads what it writes until its
// output ends or kSmokeLimit passes; then ends whatever is left of the group (WebKit's helper
// processes, or the whole run after a time-out) and reaps the demo.
SmokeRun run_smoke() {
  SmokeRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  char* argv[] = {const_cast<char*>(SHELL_SMOKE), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, SHELL_SMOKE, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + kSmokeLimit;
  std::string current;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd readable{out[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of its output
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        run.lines.push_back(current);
        current.clear();
      } else {
        current += buffer[i];
      }
    }
  }
  if (!current.empty()) run.lines.push_back(current);
  ::close(out[0]);
  ::kill(-pid, SIGKILL);  // the demo is not reaped yet: its group cannot be another's
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = run.timed_out ? -1 : status;
  return run;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

TEST_F(shell_gtk, the_smoke_page_talks_to_the_shell_and_the_other_windows_cannot) {
  const SmokeRun run = run_smoke();
  const std::vector<std::string>& lines = run.lines;
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  SCOPED_TRACE(all);
  EXPECT_FALSE(run.timed_out) << "the demo still ran after " << kSmokeLimit.count() << " s";
  EXPECT_EQ(run.status, 0);
  const char* expected[] = {
      "smoke: assets match 4/4",
      // Served from the embedded table, the interface defined before the window's own scripts.
      "smoke: page: loaded vo-app://launcher/index.html",
      "smoke: page: init order vo-first",
      "smoke: page: echo {\"args\":{\"a\":1,\"n\":null,\"s\":\"x\\\"</script>\u2028\"},"
      "\"window\":\"main\"}",
      // Rejections are the plain text.
      "smoke: page: reject string busy",
      "smoke: page: notfound string command nosuch not found",
      "smoke: page: argmissing string invalid argument `flag` of command `needs_bool`: missing",
      "smoke: page: argnull string invalid argument `flag` of command `needs_bool`: not a "
      "boolean",
      "smoke: page: argbool resolved true",
      "smoke: page: slow [42,2]",
      "smoke: page: blockfail string blocking task failed: disk exploded",
      "smoke: page: count 1",
      "smoke: page: event {\"q\":\"'\\\"</script><script>alert(1)</script>\u2028\",\"n\":[1,2.5,"
      "null,true]} same true",
      "smoke: page: open_game \"built\"",
      // Neither the game window nor a page of our own origin in another window can call.
      "smoke: game: vo=undefined channel=undefined call=refused init=1",
      "smoke: other: vo=undefined channel=undefined call=refused",
      "shell: window main: navigation to velmo://smoke/evil.html refused",
      "smoke: page: still here vo-app://launcher/index.html",
      "smoke: count body runs 1",
      "smoke: exit 0",
  };
  for (const char* line : expected) EXPECT_TRUE(has(lines, line)) << "missing: " << line;
  EXPECT_FALSE(has(lines, "smoke: evil page requested"));
}

// Events sent while the launcher page has not even begun to load (its listeners are added as it
// loads) reach those listeners once it has, in the order sent, from the main thread and others.
TEST_F(shell_gtk, events_sent_before_the_page_has_loaded_reach_it_in_order) {
  ShellConfig config;
  config.bundle_id = "org.velmo.shell-gtk-test";
  config.permissions.grant("main", {true, {}});
  auto shell = make_platform_shell(config);
  std::vector<std::string> heard;  // main thread
  shell->set_command_handler([&](Invocation& call) -> bool {
    if (call.command != "heard") return false;
    auto payload = call.args.json("p");
    heard.push_back(payload ? *payload : payload.error());
    (void)call.reply.resolve_null();
    if (heard.size() == 4) shell->exit(0);
    return true;
  });
  std::thread other;
  shell->set_setup([&other](Shell& s) -> Status {
    WindowOptions w = hidden_window("main", {-20000, -20000}, "vo-app://launcher/index.html");
    w.init_scripts = {"window.__VO__.listen('ping', (p) => window.__VO__.invoke('heard', {p}));"};
    if (Status b = s.build_window(w); !b) return b;
    (void)s.emit("ping", "1");
    (void)s.emit("ping", "[2]");
    other = std::thread([&s] {
      (void)s.emit("ping", "{\"n\":3}");
      (void)s.emit_to("main", "ping", "\"4\"");
    });
    return {};
  });
  // A page that never delivers ends the run after 60 s instead of hanging it.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread bound([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) shell->exit(124);
  });
  const int status = shell->run();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  bound.join();
  other.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(heard, (std::vector<std::string>{"1", "[2]", "{\"n\":3}", "\"4\""}));
}

TEST_F(shell_gtk, the_capability_layer_reports_what_gtk_offers) {
  auto shell = make_platform_shell({});
  std::vector<std::string> found;
  shell->set_setup([&found](Shell& s) -> Status {
    if (auto b = s.build_window(hidden_window("main")); !b) return b;
    return s.run_with_webview("main", [&s, &found](const NativeHandles& h) {
      Capabilities& c = s.capabilities();
      found.push_back(std::string(c.backend()));
      found.push_back(h.label);
      found.push_back(c.content_insets(h) ? "insets" : "no insets");
      found.push_back(c.set_top_content_inset(h, 0) ? "top inset" : "no top inset");
      found.push_back(c.set_occlusion_detection(h, false) ? "occlusion" : "no occlusion");
      found.push_back(c.set_window_opacity(h, 0) ? "opacity" : "no opacity");
      found.push_back(c.set_click_through(h, true) ? "click-through" : "no click-through");
      found.push_back(c.set_skip_window_cycling(h, true) ? "skip" : "no skip");
      found.push_back(c.lower_window(h) ? "lower" : "no lower");
      found.push_back(c.set_zoom(h, 1.25) ? "zoom" : "no zoom");
      FeatureOutcome missing = c.set_feature_flag(h, "NoSuchFeatureFlagAnywhere", false);
      found.push_back(missing.state == FeatureOutcome::State::not_found ? "flag not found"
                                                                        : "flag state?");
      FeatureOutcome none = c.set_feature_flag(NativeHandles{"x", nullptr, nullptr}, "x", false);
      found.push_back(none.state == FeatureOutcome::State::no_webview ? "no webview" : "webview?");
      // WebKit's 60 fps preference, asked for by its WebKit key, is listed by WebKitGTK (2.42 and
      // later; 2.50 here) without the "Enabled" ending.
      FeatureOutcome fps =
          c.set_feature_flag(h, "PreferPageRenderingUpdatesNear60FPSEnabled", false);
      found.push_back(fps.state == FeatureOutcome::State::set && fps.read_back == false
                          ? "60 fps flag off"
                          : "60 fps flag?");
      (void)s.close("main");
    });
  });
  EXPECT_EQ(shell->run(), 0);
  EXPECT_EQ(found,
            (std::vector<std::string>{"gtk", "main", "no insets", "no top inset", "no occlusion",
                                      "opacity", "click-through", "skip", "lower", "zoom",
                                      "flag not found", "no webview", "60 fps flag off"}));
  EXPECT_EQ(gtk_feature_identifier("PreferPageRenderingUpdatesNear60FPSEnabled"),
            "PreferPageRenderingUpdatesNear60FPS");
  EXPECT_EQ(gtk_feature_identifier("Enabled"), "Enabled");
  EXPECT_EQ(gtk_feature_identifier("WebGL"), "WebGL");
}

// WebKitGTK has no occlusion detection to switch off (gtk_capabilities.h): a test window, shown
// but transparent, click-through, out of the task bar, lowered and far off-screen, keeps its page
// rendering; only a window that is not mapped loses its animation frames (the control: the probe
// sees throttling where there is some).
TEST_F(shell_gtk, a_test_window_keeps_its_animation_frames_where_an_unmapped_one_has_none) {
  ShellConfig config;
  config.bundle_id = "org.velmo.shell-gtk-test";
  auto shell = make_platform_shell(config);
  std::mutex mu;
  std::map<std::string, std::string> reports;  // label -> "frames visibility"
  // Each page counts its animation frames for a second, then reports; the shown window waits for
  // more than 5 frames if the second had fewer (a loaded machine gives fewer), so that what it
  // reports does not depend on the machine's speed.
  static const char* kPage = R"(<!doctype html><body><script>
const label = location.search.slice(1);
addEventListener('load', () => setTimeout(() => {
  let frames = 0;
  let counted = false;
  let sent = false;
  const report = () => {
    if (sent || !counted || (label === 'test' && frames <= 5)) return;
    sent = true;
    fetch('/report?' + label + '&' + frames + '&' + document.visibilityState);
  };
  const tick = () => { frames++; report(); requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  setTimeout(() => { counted = true; report(); }, 1000);
}, 300));
</script></body>)";
  ASSERT_TRUE(
      shell->register_scheme("probe", [&](SchemeRequest request, SchemeResponder responder) {
        const std::string uri = request.uri;
        SchemeResponse page;
        if (uri.find("/report?") == std::string::npos) {
          page.headers = {{"Content-Type", "text/html"}};
          page.body = kPage;
          responder.respond(std::move(page));
          return;
        }
        std::string q = uri.substr(uri.find('?') + 1);
        const std::string label = q.substr(0, q.find('&'));
        q = q.substr(q.find('&') + 1);
        std::replace(q.begin(), q.end(), '&', ' ');
        bool done = false;
        {
          std::lock_guard hold(mu);
          reports[label] = q;
          done = reports.size() == 2;
        }
        page.status = 204;
        responder.respond(std::move(page));
        if (done) {
          shell->post_main([&] {
            (void)shell->close("unmapped");
            (void)shell->close("test");
          });
        }
      }));
  bool occlusion = true;
  shell->set_setup([&occlusion](Shell& s) -> Status {
    if (Status b = s.build_window(hidden_window("test", {-20000, -20000}, "probe://x/p?test"));
        !b) {
      return b;
    }
    Result<NativeHandles> h = s.native_handles("test");
    if (!h) return h.take_error();
    Capabilities& c = s.capabilities();
    c.set_window_opacity(*h, 0);
    c.set_click_through(*h, true);
    c.set_skip_window_cycling(*h, true);
    c.lower_window(*h);
    occlusion = c.set_occlusion_detection(*h, false);
    if (Status shown = s.show("test"); !shown) return shown;
    return s.build_window(hidden_window("unmapped", {-20000, -20000}, "probe://x/p?unmapped"));
  });
  std::thread watchdog([&] {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard hold(mu);
        if (reports.size() == 2) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    shell->exit(1);
  });
  EXPECT_EQ(shell->run(), 0);
  watchdog.join();
  EXPECT_FALSE(occlusion);
  ASSERT_EQ(reports.size(), 2u);
  const std::string test = reports["test"];
  EXPECT_TRUE(test.ends_with(" visible")) << test;
  EXPECT_GT(std::stoi(test), 5) << test;  // about 60 in the second counted
  EXPECT_EQ(reports["unmapped"], "0 hidden");
}

// Answers whose bodies are streamed from other threads, read by a real page: a long body arrives
// whole and in order, a body that breaks reaches the page as an error after the bytes before it,
// and a page that lets go of a body stops its writer.
TEST_F(shell_gtk, a_streamed_body_reaches_the_page_as_it_is_written_and_stops_when_the_page_goes) {
  auto shell = make_platform_shell({});
  static const char* kPage = R"(<!doctype html><body><script>
const read = async (path, stop_after) => {
  const r = await fetch(path);
  const reader = r.body.getReader();
  let bytes = 0, sum = 0;
  try {
    for (;;) {
      const {done, value} = await reader.read();
      if (done) break;
      for (const b of value) sum = (sum + b) % 1000003;
      bytes += value.length;
      if (stop_after && bytes >= stop_after) { await reader.cancel(); return 'cancelled'; }
    }
  } catch (e) {
    return r.status + ' broke after ' + bytes;
  }
  return r.status + ' ' + r.headers.get('content-type') + ' ' + bytes + ' ' + sum;
};
(async () => {
  const out = [await read('/long'), await read('/broken'), await read('/endless', 100000)];
  fetch('/report', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body>)";
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr int kPieces = 40;
  auto byte_at = [](std::size_t i) { return static_cast<char>((i * 7 + i / 251) & 0xff); };
  std::uint64_t expected_sum = 0;
  for (std::size_t i = 0; i < kPiece * kPieces; ++i) {
    expected_sum = (expected_sum + static_cast<unsigned char>(byte_at(i))) % 1000003;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> report;    // guarded by mu
  std::optional<bool> endless_refused;  // the endless writer's last write; guarded by mu
  std::vector<std::thread> writers;     // main thread
  auto answer_streamed = [&](SchemeResponder responder, std::function<void(BodyWriter)> write) {
    auto stream = std::make_shared<BodyStream>(64 * 1024, std::chrono::seconds(60));
    SchemeResponse head;
    head.headers = {{"Content-Type", "application/x-test"}};
    head.stream = stream;
    responder.respond(std::move(head));
    writers.emplace_back([stream, write] { write(BodyWriter(stream, nullptr)); });
  };
  ASSERT_TRUE(shell->register_scheme("strm", [&](SchemeRequest request, SchemeResponder responder) {
    const std::string& uri = request.uri;
    if (uri.ends_with("/long")) {
      answer_streamed(std::move(responder), [&](BodyWriter body) {
        for (int p = 0; p < kPieces; ++p) {
          std::string piece(kPiece, '\0');
          for (std::size_t i = 0; i < kPiece; ++i) piece[i] = byte_at(p * kPiece + i);
          if (!body.write(std::move(piece), nullptr)) return;
        }
        body.finish();
      });
    } else if (uri.ends_with("/broken")) {
      answer_streamed(std::move(responder), [](BodyWriter body) {
        (void)body.write(std::string(1000, 'x'), nullptr);  // then dropped unfinished
      });
    } else if (uri.ends_with("/endless")) {
      answer_streamed(std::move(responder), [&](BodyWriter body) {
        while (body.write(std::string(kPiece, 'e'), nullptr)) {
        }
        std::lock_guard hold(mu);
        endless_refused = true;
        cv.notify_all();
      });
    } else if (uri.ends_with("/report")) {
      {
        std::lock_guard hold(mu);
        report = request.body;
      }
      cv.notify_all();
      SchemeResponse done;
      done.status = 204;
      responder.respond(std::move(done));
    } else {
      SchemeResponse page;
      page.headers = {{"Content-Type", "text/html"}};
      page.body = kPage;
      responder.respond(std::move(page));
    }
  }));
  shell->set_setup([](Shell& s) -> Status {
    return s.build_window(hidden_window("test", {-20000, -20000}, "strm://x/page"));
  });
  // The run ends once the page has reported and the endless writer has been refused (or after a
  // minute, which fails below).
  std::thread watchdog([&] {
    std::unique_lock hold(mu);
    cv.wait_for(hold, std::chrono::seconds(60), [&] { return report && endless_refused; });
    shell->post_main([&] { (void)shell->close("test"); });
  });
  EXPECT_EQ(shell->run(), 0);
  watchdog.join();
  for (std::thread& w : writers) w.join();
  std::lock_guard hold(mu);
  ASSERT_TRUE(report);
  // A stream that errors drops what the page had not read yet, so the bytes seen before the break
  // depend on how fast the page read.
  EXPECT_TRUE(std::regex_match(
      *report, std::regex("\\[\"200 application/x-test " + std::to_string(kPiece * kPieces) + " " +
                          std::to_string(expected_sum) +
                          "\",\"200 broke after (0|1000)\",\"cancelled\"\\]")))
      << *report;
  EXPECT_EQ(endless_refused, true);
}

// A pixel of a decoded snapshot as "r,g,b".
std::string pixel_at(GdkPixbuf* image, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                    x * gdk_pixbuf_get_n_channels(image);
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

// The snapshot hook on a shown test window far off-screen: the visible region of the page as a
// TIFF file that gdk-pixbuf decodes at the window's size, with what the page drew, an element
// under a CSS filter (a drop shadow) included; the geometry of the webview and of its window.
TEST_F(shell_gtk, the_snapshot_hook_gives_the_visible_region_as_tiff) {
  auto shell = make_platform_shell({});
  std::optional<std::string> tiff_bytes;  // main thread
  std::atomic<bool> ended{false};         // the snapshot came, or the run ended
  static const char* kPage = R"html(<!doctype html><html><body style="margin:0;background:#fff">
<div style="position:absolute;left:20px;top:20px;width:60px;height:60px;background:#f00"></div>
<div style="position:absolute;left:120px;top:20px;width:60px;height:60px;background:#00f;
            filter:drop-shadow(20px 20px 0 #0f0)"></div>
<script>addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(
    () => fetch('/drawn'))));</script></body></html>)html";
  ASSERT_TRUE(shell->register_scheme("snap", [&](SchemeRequest request, SchemeResponder responder) {
    SchemeResponse page;
    if (request.uri.ends_with("/drawn")) {
      page.status = 204;
      responder.respond(std::move(page));
      (void)shell->run_with_webview("test", [&](const NativeHandles& h) {
        shell->capabilities().snapshot_tiff(h, [&](std::optional<std::string> tiff) {
          tiff_bytes = std::move(tiff);
          ended = true;
          (void)shell->close("test");
        });
      });
      return;
    }
    page.headers = {{"Content-Type", "text/html"}};
    page.body = kPage;
    responder.respond(std::move(page));
  }));
  std::vector<std::string> found;
  shell->set_setup([&found](Shell& s) -> Status {
    if (Status b = s.build_window(hidden_window("test", {-20000, -20000}, "snap://x/page")); !b) {
      return b;
    }
    if (Status shown = s.show("test"); !shown) return shown;
    return s.run_with_webview("test", [&s, &found](const NativeHandles& h) {
      Capabilities& c = s.capabilities();
      auto text = [](const std::optional<Rect>& r) {
        return r ? std::to_string(int(r->x)) + " " + std::to_string(int(r->y)) + " " +
                       std::to_string(int(r->width)) + "x" + std::to_string(int(r->height))
                 : std::string("none");
      };
      found.push_back("zoom " + std::to_string(c.page_zoom(h).value_or(-1)));
      found.push_back(c.magnification(h) ? "magnification" : "no magnification");
      found.push_back("frame " + text(c.frame(h)));
      found.push_back("parent " + text(c.parent_frame(h)));
      const NativeHandles none{"x", nullptr, nullptr};
      found.push_back(c.snapshot_tiff(none, [](std::optional<std::string>) {}) ? "snapshot?"
                                                                               : "no webview");
    });
  });
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) shell->exit(1);
  });
  EXPECT_EQ(shell->run(), 0);
  ended = true;
  watchdog.join();
  EXPECT_EQ(found,
            (std::vector<std::string>{"zoom 1.000000", "no magnification", "frame 0 0 300x200",
                                      "parent 0 0 300x200", "no webview"}));
  ASSERT_TRUE(tiff_bytes);
  const std::string& tiff = *tiff_bytes;
  ASSERT_GT(tiff.size(), 4u);
  EXPECT_TRUE(tiff.starts_with("II*") || tiff.starts_with("MM")) << tiff.substr(0, 4);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("tiff", nullptr);
  ASSERT_NE(loader, nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(tiff.data()),
                                      tiff.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 300);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 200);
  EXPECT_EQ(pixel_at(image, 5, 5), "255,255,255");
  EXPECT_EQ(pixel_at(image, 50, 50), "255,0,0");
  EXPECT_EQ(pixel_at(image, 150, 50), "0,0,255");  // the filtered element
  EXPECT_EQ(pixel_at(image, 195, 95), "0,255,0");  // and its shadow
  g_object_unref(loader);
}

// The first toplevel that is a message dialog, or nullptr.
GtkWidget* find_message_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data)) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

TEST_F(shell_gtk, the_yes_no_question_answers_once_with_the_users_choice) {
  auto shell = make_platform_shell({});
  std::vector<std::string> answers;
  shell->set_setup([&answers](Shell& s) -> Status {
    if (auto b = s.build_window(hidden_window("main")); !b) return b;
    // Asked from a pool thread; answered by "clicking" Yes, then No, then by closing the
    // dialog's parent window, which must still answer (no).
    s.run_blocking([&s, &answers] {
      s.ask({"Delete the game files?", "Velmo Online", "main"}, [&s, &answers](bool yes) {
        answers.push_back(yes ? "yes" : "no");
        s.ask({"Again?", "Velmo Online", "main"}, [&s, &answers](bool yes) {
          answers.push_back(yes ? "yes" : "no");
          s.ask({"Last?", "Velmo Online", "main"},
                [&answers](bool yes) { answers.push_back(yes ? "yes" : "no"); });
          s.post_main([&s] {
            EXPECT_NE(find_message_dialog(), nullptr);
            (void)s.close("main");  // destroys the dialog with its parent
          });
        });
        s.post_main([&answers] {
          GtkWidget* d = find_message_dialog();
          ASSERT_NE(d, nullptr);
          answers.push_back(gtk_window_get_title(GTK_WINDOW(d)));
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
        });
      });
      s.post_main([&answers] {
        GtkWidget* d = find_message_dialog();
        ASSERT_NE(d, nullptr);
        answers.push_back(gtk_window_get_title(GTK_WINDOW(d)));
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
      });
    });
    return {};
  });
  EXPECT_EQ(shell->run(), 0);
  EXPECT_EQ(answers, (std::vector<std::string>{"Velmo Online", "yes", "Velmo Online", "no", "no"}));
}

// Runs `f` on the main loop after `ms` milliseconds.
void later(unsigned ms, std::function<void()> f) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `act` on the main loop once `ready` holds there, looking every 20 ms: the dialogs do some
// of their work later on the loop, and a loaded machine takes its time over it. After two
// minutes `act` runs all the same, and the test's checks tell what never came.
void once(std::function<bool()> ready, std::function<void()> act,
          std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() +
                                                          std::chrono::minutes(2)) {
  if (ready() || std::chrono::steady_clock::now() > give_up) {
    act();
    return;
  }
  later(20, [ready = std::move(ready), act = std::move(act), give_up]() mutable {
    once(std::move(ready), std::move(act), give_up);
  });
}

// The visible file chooser dialog, or nullptr.
GtkWidget* find_chooser() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_WIDGET(l->data);
    }
  }
  g_list_free(all);
  return found;
}

TEST_F(shell_gtk, the_folder_picker_answers_the_chosen_folder_or_nothing) {
  auto shell = make_platform_shell({});
  std::vector<std::string> answers;
  // Our picker is native; without a portal GTK shows its own chooser dialog, which the test
  // drives like a user: choose /tmp and accept once the chooser has taken it in (GTK loads the
  // folder first; an accept before that answers nothing), then cancel.
  auto shown = [] { return find_chooser() != nullptr; };
  auto accept_tmp = [] {
    GtkWidget* chooser = find_chooser();
    ASSERT_NE(chooser, nullptr);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), "/tmp");
    auto tmp_is_chosen = [chooser] {
      char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      const bool tmp = chosen && std::string_view(chosen) == "/tmp";
      g_free(chosen);
      return tmp;
    };
    once(tmp_is_chosen,
         [chooser] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
  };
  auto cancel = [] {
    GtkWidget* chooser = find_chooser();
    ASSERT_NE(chooser, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  };
  shell->set_setup([&](Shell& s) -> Status {
    if (auto b = s.build_window(hidden_window("main")); !b) return b;
    s.pick_folder("Choose a folder", "main", [&](std::optional<std::string> path) {
      answers.push_back(path.value_or("(none)"));
      s.pick_folder("Again", "main", [&](std::optional<std::string> path) {
        answers.push_back(path.value_or("(none)"));
        (void)s.close("main");
      });
      once(shown, cancel);
    });
    once(shown, accept_tmp);
    return {};
  });
  EXPECT_EQ(shell->run(), 0);
  EXPECT_EQ(answers, (std::vector<std::string>{"/tmp", "(none)"}));
}

}  // namespace
}  // namespace vo::shell
