#include "app/launcher/game_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/game/forward.h"
#include "app/game/game_testing.h"
#include "app/hd/hd_state.h"
#include "app/launcher/app_state.h"
#include "app/launcher/commands.h"
#include "app/launcher/startup.h"
#include "config/app_context.h"
#include "shell/fake/fake_shell.h"
#include "tests/support/local_server.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using vo::testing::TempDir;
namespace fs = std::filesystem;

vo::testing::ReleaseSpec small_release() {
  vo::testing::ReleaseSpec spec;
  spec.packs = {{"base", ""}};
  vo::testing::ReleaseFile page = vo::testing::make_file("oyna", "<p>game</p>", "base");
  page.kind = "page";
  spec.shards = {{page}};
  return spec;
}

// The launcher window on the fake shell with the application's state and command handler, and a
// store as a successful check leaves it (not yet in AppState: each test decides).
class GameWindowTest : public ::testing::Test {
 protected:
  GameWindowTest()
      : context_(build_app_context()),
        shell_(shell_config(context_, Options{})),
        fixture_(small_release()),
        install_dir_((dir_ / "games").string()),
        // A check started by the close handler ends at once: nothing listens there.
        patch_base_("http://127.0.0.1:" + std::to_string(net::testing::closed_port())),
        no_seed_((dir_ / "no-seed").string()) {
    shell::AppFolders folders;
    folders.config = (dir_ / "config").string();
    folders.data = folders.local_data = (dir_ / "data").string();
    folders.cache = (dir_ / "cache").string();
    shell_.set_folders(folders);
    hd_ = std::make_shared<Hd>(0);
    use({});
    shell_.set_command_handler(
        [this](shell::Invocation& call) { return invoke_handler(shell_, call); });
    EXPECT_TRUE(shell_.build_window(launcher_window(shell_.config(), app().options.test)));
    store_ = fixture_.open()->store;
  }
  ~GameWindowTest() override {
    update_pending().store(false);
    EXPECT_TRUE(app().threads.close_and_join(std::chrono::seconds(60)));
  }

  // A fresh application state with the record start-up would read from the variables `more` and
  // the fixture's own (its install folder, a patch base nobody listens on, a seed folder that is
  // not there). Called before the store is set.
  void use(std::vector<std::pair<const char*, const char*>> more) {
    more.insert(more.end(), {{"VO_INSTALL_DIR", install_dir_.c_str()},
                             {"VO_PATCH_BASE", patch_base_.c_str()},
                             {"VO_CONTENT_DIR", no_seed_.c_str()}});
    shell_.manage(std::make_shared<AppState>(hd_, *net::HttpClient::create(),
                                             vo::testing::options_from(more)));
  }
  AppState& app() { return *shell_.state<AppState>(); }
  std::optional<shell::Reply> play() { return shell_.invoke("main", "play"); }
  std::string play_body() {
    auto reply = play();
    return !reply ? "no reply" : reply->ok ? "ok " + reply->body : "rejected " + reply->body;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : shell_.emitted()) out.push_back(e.event + " " + e.payload);
    return out;
  }
  // Waits for the check that the close handler started to end.
  void wait_for_the_check() {
    EXPECT_TRUE(vo::testing::eventually([&] { return !app().busy.load(); }));
  }

  TempDir dir_;
  AppContext context_;
  shell::FakeShell shell_;
  game::testing::GameFixture fixture_;
  const std::string install_dir_, patch_base_, no_seed_;
  std::shared_ptr<Hd> hd_;
  std::shared_ptr<Store> store_;
};

TEST_F(GameWindowTest, PlayWithoutAStoreIsNotReadyAndWhileAMoveRunsBusy) {
  EXPECT_EQ(play_body(), "rejected not ready");
  // "not ready" keeps its place before "busy".
  app().busy = true;
  EXPECT_EQ(play_body(), "rejected not ready");
  app().set_store(store_);
  EXPECT_EQ(play_body(), "rejected busy");
  EXPECT_EQ(shell_.built().size(), 1u);  // the launcher window only
  EXPECT_EQ(app().game(), nullptr);
  app().busy = false;
}

TEST_F(GameWindowTest, PlayOpensTheGameWindowOnTheStoreAndHidesTheLauncher) {
  use({{"VO_TEST_QUERY", "?map=1"},  // no effect outside test mode
       {"VO_GAME_SIZE", "1600.5x900"}});
  app().set_store(store_);
  shell_.fake_capabilities().offers.feature_list = true;
  shell_.fake_capabilities().offers.features = {{"PreferPageRenderingUpdatesNear60FPSEnabled", 1}};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(play_body(), "ok null");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "game window insets: no inset API\n"
            "game window: 60 fps preference off (feature flag, read back)\n");

  const auto built = shell_.built();
  ASSERT_EQ(built.size(), 2u);
  const shell::WindowOptions& w = built[1];
  EXPECT_EQ(w.label, "game");
  EXPECT_EQ(w.url, game::game_origin() + "/oyna");
  EXPECT_EQ(w.title, "Velmo Online");
  EXPECT_EQ(w.inner_size, (shell::Size{1601, 900}));
  EXPECT_EQ(w.min_inner_size, (shell::Size{960, 540}));
  EXPECT_TRUE(w.centered && w.visible && w.focused && w.resizable);
  EXPECT_FALSE(w.position);
  EXPECT_EQ(w.init_scripts.size(), 1u);  // the desktop shim only
  ASSERT_NE(app().game(), nullptr);
  EXPECT_EQ(app().game()->store, app().store());
  EXPECT_EQ(app().game()->hd, hd_);
  EXPECT_FALSE(shell_.window("main")->visible);

  // PLAY again only brings the window to the front: one window, the same record.
  const auto record = app().game();
  EXPECT_EQ(play_body(), "ok null");
  EXPECT_EQ(shell_.built().size(), 2u);
  EXPECT_EQ(app().game(), record);
  EXPECT_EQ(shell_.window("game")->focus_calls, 1);
}

TEST_F(GameWindowTest, TheSwitchesOfTheGameWindow) {
  use({{"VO_MUTE", ""}, {"VO_FPS60", ""}});  // the 60 fps tweak does not run
  app().set_store(store_);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(play_body(), "ok null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "game window insets: no inset API\n");
  EXPECT_EQ(shell_.built()[1].init_scripts.size(), 2u);  // the shim and the mute script
}

TEST_F(GameWindowTest, InTestModeTheWindowIsATestWindowWithTheGatewayRule) {
  TempDir js;
  vo::testing::write_file(js / "probe.js", "window.probe = 1;");
  const std::string probe = (js / "probe.js").string();
  use({{"VO_TEST", ""}, {"VO_TEST_QUERY", "?map=1"}, {"VO_TEST_JS", probe.c_str()}});
  app().set_store(store_);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(play_body(), "ok null");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "play: opening the game window\n"
            "test window: occlusion detection SPI missing\n"
            "test window: occlusion detection SPI missing\n"
            "game window insets: no inset API\n"
            "game window: no feature list\n");
  const shell::WindowOptions w = shell_.built()[1];
  EXPECT_EQ(w.url, game::game_origin() + "/oyna?map=1&gw=ws://127.0.0.1:9/");
  EXPECT_EQ(w.position, (shell::Point{-20000, -20000}));
  EXPECT_FALSE(w.focused || w.centered);
  ASSERT_EQ(w.init_scripts.size(), 3u);  // the shim, the guard, the test's own
  EXPECT_EQ(w.init_scripts[2], "window.probe = 1;");
  // Shown once between its two treatments, and left off-screen.
  EXPECT_TRUE(shell_.window("game")->visible);
  EXPECT_EQ(shell_.window("game")->position, (shell::Point{-20000, -20000}));
  EXPECT_EQ(shell_.fake_capabilities().calls[0], "set_window_opacity game 0");
}

TEST_F(GameWindowTest, AWindowThatCannotBeBuiltDropsItsRecordAndItsHoldOnTheStore) {
  app().set_store(store_);
  const long holders = store_.use_count();
  shell_.fail_next_build("no display\nforged");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(play_body(), "rejected no display\nforged");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "play: no display\\nforged\n");
  EXPECT_FALSE(shell_.has_window("game"));
  EXPECT_TRUE(shell_.window("main")->visible);
  // No record is left to keep the store's packs open across the checks that follow.
  EXPECT_EQ(app().game(), nullptr);
  EXPECT_EQ(store_.use_count(), holders);
  EXPECT_EQ(play_body(), "ok null");  // the next play opens the window on the store
  ASSERT_NE(app().game(), nullptr);
  EXPECT_EQ(app().game()->store, store_);
}

TEST_F(GameWindowTest, ClosingTheGameBringsTheLauncherBackAndChecksAgain) {
  app().set_store(store_);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(play_body(), "ok null");
  // The window was built with its handler: nobody set one afterwards.
  ASSERT_TRUE(shell_.built()[1].on_event);
  ASSERT_TRUE(shell_.close("game"));
  shell_.drain();
  wait_for_the_check();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(app().game(), nullptr);
  EXPECT_TRUE(shell_.window("main")->visible);
  const auto got = events();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "recheck null");
  EXPECT_TRUE(got.back().starts_with("patch ")) << got.back();
  EXPECT_NE(got.back().find("\"phase\":\"error\""), std::string::npos) << got.back();
  EXPECT_NE(err.find("patch: error offline: version server: latest.json: "), std::string::npos);
}

TEST_F(GameWindowTest, AGameWindowClosedAtOnceStillBringsTheLauncherBack) {
  app().set_store(store_);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(open_game(shell_));  // on the main thread: what follows the build is still queued
  ASSERT_TRUE(shell_.close("game"));
  shell_.drain();
  wait_for_the_check();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shell_.window("main")->visible);
  EXPECT_EQ(app().game(), nullptr);
  EXPECT_EQ(events()[0], "recheck null");
  EXPECT_EQ(err.find("game window"), std::string::npos) << err;  // no tweak of a window gone
}

TEST_F(GameWindowTest, ClosingWhileACheckRunsOnlySaysRecheck) {
  app().set_store(store_);
  ASSERT_EQ(play_body(), "ok null");
  app().busy = true;
  ASSERT_TRUE(shell_.close("game"));
  shell_.drain();
  EXPECT_EQ(events(), (std::vector<std::string>{"recheck null"}));
  EXPECT_TRUE(app().busy.load());
  EXPECT_EQ(app().threads.running(), 0u);  // no check was started
  app().busy = false;
}

TEST_F(GameWindowTest, InTestModeTheLauncherComesBackAsATestWindow) {
  use({{"VO_TEST", ""}});
  app().set_store(store_);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(play_body(), "ok null");
  ASSERT_TRUE(shell_.set_position("main", {5, 5}));
  ASSERT_TRUE(shell_.close("game"));
  shell_.drain();
  wait_for_the_check();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shell_.window("main")->visible);
  EXPECT_EQ(shell_.window("main")->position, (shell::Point{-20000, -20000}));
  // Twice around the game window's showing, once for the launcher window after it.
  std::size_t occlusion_lines = 0;
  for (std::size_t at = 0;
       (at = err.find("test window: occlusion detection", at)) != std::string::npos; ++at) {
    ++occlusion_lines;
  }
  EXPECT_EQ(occlusion_lines, 3u) << err;
}

TEST_F(GameWindowTest, AnUpdateInstalledMeanwhileRestartsInstead) {
  app().set_store(store_);
  ASSERT_EQ(play_body(), "ok null");
  update_pending().store(true);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(shell_.close("game"));
  shell_.drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "launcher update: restarting after the game window closed\n");
  EXPECT_EQ(shell_.restarts(), 1);
  EXPECT_TRUE(events().empty());  // no "recheck", no check
  EXPECT_FALSE(app().busy.load());
  EXPECT_FALSE(shell_.window("main")->visible);
  EXPECT_EQ(app().game(), nullptr);
}

TEST_F(GameWindowTest, ARestartThatFailsStillBringsTheLauncherBack) {
  app().set_store(store_);
  ASSERT_EQ(play_body(), "ok null");
  update_pending().store(true);
  shell_.fail_next_restart("restart: No such file or directory");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(shell_.close("game"));
  shell_.drain();
  wait_for_the_check();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      err.starts_with("launcher update: restarting after the game window closed\n"
                      "launcher update: restart: No such file or directory\n"))
      << err;
  EXPECT_EQ(shell_.restarts(), 0);
  EXPECT_TRUE(shell_.window("main")->visible);
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events()[0], "recheck null");
}

// Two plays at once, as a double click sends them, on a shell whose runtime has threads of its
// own: both succeed and one window opens.
TEST(GameWindowConcurrentTest, TwoPlaysAtOnceOpenOneWindow) {
  const AppContext context = build_app_context();
  shell::FakeShell shell(shell_config(context, Options{}), shell::FakeLoop::threaded);
  game::testing::GameFixture fixture(small_release());
  auto app =
      std::make_shared<AppState>(std::make_shared<Hd>(0), *net::HttpClient::create(), Options{});
  app->set_store(fixture.open()->store);
  shell.manage(app);
  std::vector<std::string> results;
  std::thread driver;
  shell.set_setup([&](shell::Shell& s) -> Status {
    if (Status b = s.build_window(launcher_window(s.config(), false)); !b) return b;
    driver = std::thread([&] {
      std::string a, b;
      std::thread first([&] { a = open_game(s) ? "ok" : "failed"; });
      std::thread second([&] { b = open_game(s) ? "ok" : "failed"; });
      first.join();
      second.join();
      results = {a, b};
      s.exit(0);
    });
    return {};
  });
  EXPECT_EQ(shell.run(), 0);
  driver.join();
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(shell.built().size(), 2u);  // the launcher window and one game window
  EXPECT_TRUE(app->threads.close_and_join(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace vo
