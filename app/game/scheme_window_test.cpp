// Window test: a page of the game origin in a real webview (GTK backend, under a virtual X
// server) fetches a stored file whole and by range through the content server, and reports what
// it got to "/__test/report".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/game/forward.h"
#include "app/game/game_testing.h"
#include "app/game/scheme_server.h"
#include "base/text.h"
#include "shell/shell.h"

namespace vo::game {
namespace {

// Both fetches name the same stored file: the page is at "/oyna", so the relative
// "assets/data.bin" resolves to "/assets/data.bin". Range ends are inclusive, so 1000-1099 asks
// for 100 bytes. A failed fetch lands in `out.error` and the report is still posted, so the test
// ends with the reason instead of waiting for the watchdog.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
const heads = (r) => ({status: r.status, type: r.headers.get('content-type'),
  cors: r.headers.get('access-control-allow-origin'), ranges: r.headers.get('accept-ranges'),
  cache: r.headers.get('cache-control'), range: r.headers.get('content-range')});
(async () => {
  const out = {};
  try {
    const whole = await fetch('/assets/data.bin');
    out.whole = heads(whole);
    out.whole.bytes = hex(await whole.arrayBuffer());
    const part = await fetch('assets/data.bin', {headers: {Range: 'bytes=1000-1099'}});
    out.part = heads(part);
    out.part.bytes = hex(await part.arrayBuffer());
  } catch (e) {
    out.error = String(e);
  }
  await fetch('/__test/report', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>)";

// The byte at offset i is (i * 31 + 7) mod 256, so a slice cut at the wrong place shows: offset 0
// holds 0x07 and offset 1000 holds 0x1f.
std::string data_bytes() {
  std::string s(3000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// Has to give the same form as the page's own `hex`, two lower-case digits a byte, since the two
// strings are compared directly.
std::string hex(std::string_view bytes) {
  return hex_digits({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(GameWindow, APageOnTheGameOriginFetchesAStoredFileWholeAndByRange) {
  // GTK reads this variable when it opens the display, so it is set before the shell is made; the
  // last argument replaces a value already there.
  setenv("GDK_BACKEND", "x11", 1);

  vo::testing::ReleaseSpec spec;
  const std::string closed = "http://127.0.0.1:" + std::to_string(net::testing::closed_port());
  spec.live = closed;
  spec.asset_base = closed + "/cdn";
  spec.packs = {{"base", ""}};
  vo::testing::ReleaseFile page, data;
  page.name = "oyna";
  page.content = kPage;
  page.pack = "base";
  page.kind = "page";
  data.name = "assets/data.bin";
  data.content = data_bytes();
  data.pack = "base";
  spec.shards = {{page, data}};
  testing::GameFixture fixture(spec);
  fixture.open();
  fixture.use_options(vo::testing::options_from({{"VO_TEST", "1"}}));
  const GameSource source = fixture.source();

  shell::ShellConfig config;
  config.app_name = "game window test";
  config.bundle_id = "org.velmo.game-window-test";
  auto shell = shell::make_platform_shell(config);

  // `mu` guards `report`, written by the scheme callback, and `done`, which tells the watchdog
  // that the run is over.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> report;

  ASSERT_TRUE(shell
                  ->register_scheme(
                      "velmo",
                      [&](shell::SchemeRequest request, shell::SchemeResponder responder) {
                        if (split_uri(request.uri)->raw_path != "/__test/report") {
                          scheme_handler(source, std::move(request), responder, start_detached);
                          return;
                        }
                        {
                          // The body is taken before the request is moved into the handler below,
                          // and the lock is released before that handler runs.
                          std::lock_guard hold(mu);
                          report = request.body;
                        }
                        // Close the window once the report has been answered.
                        shell::SchemeResponder then_close([&, responder](shell::SchemeResponse r) {
                          responder.respond(std::move(r));
                          // The answer may be given on another thread, so the close is posted to
                          // the main thread.
                          shell->post_main([&] { (void)shell->close("game"); });
                        });
                        scheme_handler(source, std::move(request), then_close, start_detached);
                      })
                  .ok());
  shell->set_setup([](shell::Shell& s) -> Status {
    shell::WindowOptions game;
    game.label = "game";
    game.url = game_origin() + "/oyna";
    game.title = "Velmo Online";
    game.inner_size = {320, 200};
    game.position = shell::Point{-20000, -20000};
    game.visible = false;
    game.focused = false;
    return s.build_window(game);
  });
  // A page that never reports is a failure, not a stuck test.
  std::thread watchdog([&] {
    // The predicate makes the wait return false only when the time is up and `done` is still
    // false, whatever wakes it earlier.
    std::unique_lock hold(mu);
    if (!cv.wait_for(hold, vo::testing::kPatience, [&] { return done; })) shell->exit(1);
  });
  const int status = shell->run();
  {
    // Setting `done` under the lock keeps the watchdog from missing it between its check and its
    // sleep. The join has to come before the first ASSERT: a failing ASSERT returns from the test,
    // and destroying a thread that is still joinable terminates the process.
    std::lock_guard hold(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  ASSERT_EQ(status, 0);

  ASSERT_TRUE(report);
  const nlohmann::json got = nlohmann::json::parse(*report);
  // Adds the report to the message of a failure below; it is cut because the whole file alone is
  // 6000 hex digits.
  SCOPED_TRACE(got.dump(1).substr(0, 2000));
  ASSERT_FALSE(got.contains("error"));
  const std::string bytes = data_bytes();
  const nlohmann::json whole = got["whole"];
  EXPECT_EQ(whole["status"], 200);
  EXPECT_EQ(whole["type"], "application/octet-stream");
  EXPECT_EQ(whole["cors"], "*");
  EXPECT_EQ(whole["ranges"], "bytes");
  EXPECT_EQ(whole["cache"], "no-cache");
  // A header that is absent reads as null in the page, so this checks that the whole answer
  // carries no Content-Range.
  EXPECT_EQ(whole["range"], nullptr);
  EXPECT_EQ(whole["bytes"], hex(bytes));
  const nlohmann::json part = got["part"];
  EXPECT_EQ(part["status"], 206);
  EXPECT_EQ(part["range"], "bytes 1000-1099/3000");
  EXPECT_EQ(part["cors"], "*");
  EXPECT_EQ(part["bytes"], hex(bytes.substr(1000, 100)));
}

}  // namespace
}  // namespace vo::game
