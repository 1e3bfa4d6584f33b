#include "app/launcher/startup.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/hd/hd_state.h"
#include "app/launcher/app_state.h"
#include "app/launcher/commands.h"
#include "app/launcher/settings.h"
#include "app/launcher/single_instance.h"
#include "shell/fake/fake_shell.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using vo::testing::options_from;
using vo::testing::TempDir;
namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  StartupTest()
      : context_(build_app_context()),
        shell_(shell_config(context_, Options{})),
        install_dir_((dir_ / "games").string()),
        options_(options({})) {
    folders_.config = (dir_ / "config" / context_.bundle_id).string();
    folders_.data = folders_.local_data = (dir_ / "data" / context_.bundle_id).string();
    folders_.cache = (dir_ / "cache" / context_.bundle_id).string();
    shell_.set_folders(folders_);
  }

  // The record start-up would read from the variables `more` and the fixture's own: its install
  // folder, and each test's launcher the single instance of its own runtime folder, asking no
  // update endpoint.
  Options options(std::vector<std::pair<const char*, const char*>> more) const {
    more.insert(more.end(), {{"VO_INSTALL_DIR", install_dir_.c_str()},
                             {"XDG_RUNTIME_DIR", dir_.path().c_str()},
                             {"VO_NO_SELF_UPDATE", ""}});
    return options_from(more);
  }

  // Assembles the fake shell as start-up does, with options_, and runs its setup step.
  int start(std::shared_ptr<Hd> hd) {
    assemble(shell_, hd, hd, *net::HttpClient::create(), context_, options_);
    return shell_.run();
  }

  TempDir dir_;
  AppContext context_;
  shell::FakeShell shell_;
  shell::AppFolders folders_;
  const std::string install_dir_;
  Options options_;  // the record start() hands to start-up
};

TEST_F(StartupTest, NormalStartOpensTheCentredLauncherWindow) {
  auto hd = std::make_shared<Hd>(8'000'000);
  ASSERT_TRUE(update_settings(settings_file(shell_), [](Settings& s) { s.hd_rate_mb = 1.5; }));
  EXPECT_EQ(start(hd), 0);
  ASSERT_NE(shell_.state<AppState>(), nullptr);
  EXPECT_EQ(shell_.state<AppState>()->hd, hd);
  EXPECT_EQ(hd->rate.load(), 1'500'000u);  // from settings.json: VO_HD_RATE is unset
  const auto built = shell_.built();
  ASSERT_EQ(built.size(), 1u);
  const shell::WindowOptions& w = built[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, shell_.config().app_url("index.html"));
  EXPECT_EQ(w.title, "Velmo Online");
  EXPECT_EQ(w.inner_size, (shell::Size{900, 560}));
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.centered && w.visible && w.focused);
  EXPECT_EQ(vo::testing::read_file(fs::path(folders_.config) / "install_dir.txt"),
            install_dir_txt_bytes(dir_ / "games"));
  // The velmo scheme is the content server's: without a game it answers 503.
  shell::SchemeRequest request;
  request.method = "GET";
  request.uri = "velmo://velmo.example/oyna";
  auto answer = shell_.request("velmo", request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
}

TEST_F(StartupTest, TestModeHidesTheWindowAndWritesTheStartLine) {
  options_ =
      options({{"VO_TEST", ""},
               {"VO_HD_RATE", "oops"}});  // set: settings.json is not read, the default stays
  auto hd = std::make_shared<Hd>(8'000'000);
  ASSERT_TRUE(update_settings(settings_file(shell_), [](Settings& s) { s.hd_rate_mb = 3; }));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(start(hd), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The webview tweaks were queued by the setup step: their lines follow the start line.
  EXPECT_EQ(err, "launcher 0.2.0 start (pid " + std::to_string(::getpid()) +
                     ")\n"
                     "launcher window insets: no inset API\n"
                     "test window: occlusion detection SPI missing\n"
                     "test window: occlusion detection SPI missing\n");
  EXPECT_EQ(hd->rate.load(), 8'000'000u);
  const auto built = shell_.built();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].position, (shell::Point{-20000, -20000}));
  EXPECT_FALSE(built[0].visible || built[0].focused || built[0].centered);
  EXPECT_TRUE(shell_.window("main")->visible);  // shown once, off-screen
}

// The setup step starts the test harness's runners on the application's threads in test mode
// only, whatever the runners' own switches say; they end with the application.
TEST_F(StartupTest, TheTestRunnersStartInTestModeOnly) {
  vo::testing::write_file(dir_ / "script.txt", "1000 main window.x = 1\n");
  const std::string snaps = (dir_ / "snaps").string(), script = (dir_ / "script.txt").string();
  const struct {
    const char* test;
    std::size_t runners;
  } cases[] = {{nullptr, 0}, {"", 2}};
  for (const auto& c : cases) {
    const Options test = options({{"VO_TEST", c.test},
                                  {"VO_SNAP", snaps.c_str()},
                                  {"VO_SNAP_AT", "1000"},
                                  {"VO_TEST_SCRIPT", script.c_str()},
                                  {"VO_TEST_LOG", nullptr}});
    auto hd = std::make_shared<Hd>(8'000'000);
    shell::FakeShell shell(shell_config(context_, test));
    shell.set_folders(folders_);
    ::testing::internal::CaptureStderr();
    assemble(shell, hd, hd, *net::HttpClient::create(), context_, test);
    EXPECT_EQ(shell.run(), 0);
    auto app = shell.state<AppState>();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->threads.running(), c.runners) << (c.test ? "test mode" : "no test mode");
    // The runners' steps are 1000 s away: a runner that waited for its moment would not end.
    app->stop.raise();
    EXPECT_TRUE(app->threads.close_and_join(std::chrono::seconds(30)));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(dir_ / "snaps"));
  }
}

TEST_F(StartupTest, ASecondStartIsHandedToTheRunningInstanceAndBuildsNothing) {
  std::vector<SecondStart> heard;
  std::mutex heard_mu;
  auto running = SingleInstance::claim(
      instance_paths(dir_.path(), context_.bundle_id), {"/", {"first"}},
      [&](SecondStart s) {
        std::lock_guard hold(heard_mu);
        heard.push_back(std::move(s));
        return true;
      },
      ::getuid());
  ASSERT_TRUE(running && running->running);
  EXPECT_EQ(start(std::make_shared<Hd>(0)), 0);
  EXPECT_TRUE(shell_.built().empty());
  EXPECT_EQ(shell_.state<AppState>(), nullptr);
  running->running.reset();  // waits for the start in hand
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].cwd, fs::current_path().string());
  // Once the running instance has ended, the next start (a process of its own, so a shell of its
  // own) is the running one.
  shell::FakeShell next(shell_config(context_, options_));
  next.set_folders(folders_);
  auto hd = std::make_shared<Hd>(0);
  assemble(next, hd, hd, *net::HttpClient::create(), context_, options_);
  EXPECT_EQ(next.run(), 0);
  EXPECT_EQ(next.built().size(), 1u);
}

TEST_F(StartupTest, AFailedWindowBuildStopsTheApplication) {
  shell_.fail_next_build("no screen");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(start(std::make_shared<Hd>(0)), 101);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no screen"), std::string::npos);
}

TEST_F(StartupTest, TestModeUpdateEndpoint) {
  AppContext c = context_;
  {
    const char* const endpoint = "http://127.0.0.1:1/u.json";
    apply_test_update_endpoint(
        c, options_from({{"VO_UPDATE_ENDPOINT", endpoint}, {"VO_TEST", nullptr}}));
    EXPECT_EQ(c.plugins, context_.plugins);  // ignored without test mode
    apply_test_update_endpoint(c,
                               options_from({{"VO_UPDATE_ENDPOINT", endpoint}, {"VO_TEST", "1"}}));
  }
  EXPECT_EQ(c.plugins["updater"]["endpoints"],
            nlohmann::json::array({"http://127.0.0.1:1/u.json"}));
  EXPECT_EQ(c.plugins["updater"]["dangerousInsecureTransportProtocol"], true);
  EXPECT_EQ(c.plugins["updater"]["pubkey"], context_.plugins["updater"]["pubkey"]);
}

TEST_F(StartupTest, TheTestLogTakesOverStandardError) {
  const auto log = dir_ / "test.log";
  const int saved = ::dup(STDERR_FILENO);
  redirect_test_log(options_from({{"VO_TEST", ""}, {"VO_TEST_LOG", log.c_str()}}));
  std::fputs("into the log\n", stderr);
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(vo::testing::read_file(log), "into the log\n");
  // Without test mode the variable is ignored.
  const std::string other = (dir_ / "other.log").string();
  redirect_test_log(options_from({{"VO_TEST", nullptr}, {"VO_TEST_LOG", other.c_str()}}));
  EXPECT_FALSE(fs::exists(dir_ / "other.log"));
}

}  // namespace
}  // namespace vo
