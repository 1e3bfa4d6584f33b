#include "app/launcher/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/hd/hd.h"
#include "app/launcher/app_state.h"
#include "app/patcher/patcher_testing.h"
#include "app/store/store.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using vo::testing::make_file;
using vo::testing::pattern_bytes;
using vo::testing::ScopedEnv;
using vo::testing::TempDir;

// One base pack and one HD group.
vo::testing::ReleaseSpec spec() {
  vo::testing::ReleaseSpec s;
  s.seq = 1;
  s.build = "b1";
  s.packs = {{"base", ""}, {"hd1", "g1"}};
  s.groups = {"g1"};
  s.shards = {{make_file("index.html", pattern_bytes(3000, 'i'), "base"),
               make_file("maps/m.json", pattern_bytes(5000, 'm'), "hd1")}};
  return s;
}

// Waits until the HD downloader has ended, so that it does not outlive the test's folders.
void wait_for_hd_thread(const Hd& hd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hd.running && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(hd.running);
}

TEST(CheckThreadTest, InstallsTheStoreStartsTheHdDownloaderAndReleasesTheFlagsFirst) {
  TempDir release, root;
  vo::testing::build_release(spec(), release.path());
  std::optional<vo::testing::FakePatchServer> server(std::in_place, release.path());
  ScopedEnv no_seed("VO_CONTENT_DIR", nullptr);
  ScopedEnv patch_base("VO_PATCH_BASE", (server->base_url() + "///").c_str());

  auto hd = std::make_shared<Hd>(0);
  auto app = std::make_shared<AppState>(hd, *net::HttpClient::create());
  vo::testing::EventLog events;
  bool flags_clear_at_last_event = false;
  CheckThreadEnv env;
  env.app = app;
  env.emit = [&](std::string_view name, const std::string& payload) {
    events.sink()(name, payload);
    if (name == "patch" && (payload.find(R"("phase":"ready")") != std::string::npos ||
                            payload.find(R"("phase":"error")") != std::string::npos)) {
      flags_clear_at_last_event = !app->busy && !hd->stop;
    }
  };
  env.install_dir = [&] { return root.path(); };

  app->busy = true;
  hd->stop = true;
  ::testing::internal::CaptureStderr();
  check_thread(env, false);
  wait_for_hd_thread(*hd);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(flags_clear_at_last_event);
  ASSERT_NE(app->store(), nullptr);
  EXPECT_NE(err.find("patch: ready build b1 seq 1 {\"downloaded\":"), std::string::npos) << err;
  EXPECT_FALSE(events.payloads_with(R"("phase":"ready")").empty());
  // The HD downloader got the new store and fetched its group.
  EXPECT_NE(err.find("hd: group g1 complete"), std::string::npos) << err;
  EXPECT_TRUE(app->store()->group_ready(0));

  // A failing check leaves the store empty, starts no downloader and ends with "error".
  const std::string dead = server->base_url();
  server.reset();
  ScopedEnv dead_base("VO_PATCH_BASE", dead.c_str());
  std::filesystem::remove_all(root.path());
  app->release_store();
  app->busy = true;
  hd->stop = true;
  ::testing::internal::CaptureStderr();
  check_thread(env, false);
  const std::string err2 = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(flags_clear_at_last_event);
  EXPECT_EQ(app->store(), nullptr);
  EXPECT_FALSE(hd->running);
  EXPECT_TRUE(err2.starts_with("patch: error offline: version server: ")) << err2;
  EXPECT_NE(events.events().back().second.find(R"("phase":"error","done":0)"), std::string::npos);
}

// The HD downloader never sees its stop cleared while it still holds the previous check's store:
// a watcher reads the target the moment Hd::stop falls, many checks in a row. A downloader thread
// is pretended (Hd::running held), so the hand-over only replaces the target.
TEST(CheckThreadTest, TheDownloaderHasTheNewStoreBeforeItsStopIsCleared) {
  TempDir release, root;
  vo::testing::build_release(spec(), release.path());
  vo::testing::FakePatchServer server(release.path());
  ScopedEnv no_seed("VO_CONTENT_DIR", nullptr);
  ScopedEnv patch_base("VO_PATCH_BASE", server.base_url().c_str());
  auto hd = std::make_shared<Hd>(0);
  auto app = std::make_shared<AppState>(hd, *net::HttpClient::create());
  CheckThreadEnv env;
  env.app = app;
  env.install_dir = [&] { return root.path(); };
  env.start_thread = [](std::function<void()>) { return false; };  // no downloader of its own

  ::testing::internal::CaptureStderr();
  int stale = 0;
  for (int round = 0; round < 40; ++round) {
    hd->running = true;
    hd->stop = true;
    app->busy = true;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (hd->stop.load() && !done.load()) {
      }
      if (done.load()) return;
      std::lock_guard hold(hd->target_mutex);
      if (!hd->target || hd->target->store != app->store()) ++stale;
    });
    check_thread(env, false);
    done = true;
    watcher.join();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  hd->running = false;
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(err.find("patch: error"), std::string::npos) << err;
}

// A downloader thread that cannot be started does not turn a successful check into a failure:
// the check ends "ready", Hd::running is clear for the next try, and one "hd: " line says why.
TEST(CheckThreadTest, AnHdThreadThatCannotStartLeavesTheCheckReady) {
  TempDir release, root;
  vo::testing::build_release(spec(), release.path());
  vo::testing::FakePatchServer server(release.path());
  ScopedEnv no_seed("VO_CONTENT_DIR", nullptr);
  ScopedEnv patch_base("VO_PATCH_BASE", server.base_url().c_str());
  auto hd = std::make_shared<Hd>(0);
  auto app = std::make_shared<AppState>(hd, *net::HttpClient::create());
  vo::testing::EventLog events;
  CheckThreadEnv env;
  env.app = app;
  env.emit = events.sink();
  env.install_dir = [&] { return root.path(); };
  env.start_thread = [](std::function<void()>) -> bool {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  app->busy = true;
  hd->stop = true;
  ::testing::internal::CaptureStderr();
  check_thread(env, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("patch: ready build b1 seq 1 "), std::string::npos) << err;
  EXPECT_NE(err.find("\nhd: the background download cannot start: failed to spawn thread\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("patch: error"), std::string::npos) << err;
  EXPECT_FALSE(hd->running);
  EXPECT_FALSE(app->busy);
  EXPECT_FALSE(hd->stop);
  ASSERT_NE(app->store(), nullptr);
  const auto events_seen = events.events();
  ASSERT_FALSE(events_seen.empty());
  EXPECT_NE(events_seen.back().second.find(R"("phase":"ready")"), std::string::npos);
}

}  // namespace
}  // namespace vo
