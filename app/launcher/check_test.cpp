#include "app/launcher/check.h"

#include <gtest/gtest.h>

#include <atomic>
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
using vo::testing::options_from;
using vo::testing::pattern_bytes;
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
  ASSERT_TRUE(vo::testing::eventually([&] { return !hd.running; }));
}

// A release with an HD group on a fake patch server, an empty content root, and the application
// state a check thread works on, with the flags as the `check` command leaves them.
class CheckThreadTest : public ::testing::Test {
 protected:
  CheckThreadTest() {
    vo::testing::build_release(spec(), release_.path());
    server_.emplace(release_.path());
    env_.app = app_;
    env_.emit = events_.sink();
    env_.install_dir = [this] { return root_.path(); };
  }

  // A fresh application state whose record (start-up's) names `base` as VO_PATCH_BASE.
  void use_patch_base(const std::string& base) {
    app_ = std::make_shared<AppState>(hd_, *net::HttpClient::create(),
                                      options_from({{"VO_PATCH_BASE", base.c_str()}}));
    env_.app = app_;
  }

  // Runs one check on this thread, as the command would start it; gives its standard error.
  std::string run_check() {
    app_->busy = true;
    hd_->stop = true;
    ::testing::internal::CaptureStderr();
    check_thread(env_, false);
    return ::testing::internal::GetCapturedStderr();
  }
  std::string last_event() const {
    const auto events = events_.events();
    return events.empty() ? std::string() : events.back().second;
  }

  TempDir release_, root_;
  std::optional<vo::testing::FakePatchServer> server_;
  std::shared_ptr<Hd> hd_ = std::make_shared<Hd>(0);
  std::shared_ptr<AppState> app_ =
      std::make_shared<AppState>(hd_, *net::HttpClient::create(), Options{});
  vo::testing::EventLog events_;
  CheckThreadEnv env_;
};

TEST_F(CheckThreadTest, InstallsTheStoreStartsTheHdDownloaderAndReleasesTheFlagsFirst) {
  use_patch_base(server_->base_url() + "///");
  bool flags_clear_at_last_event = false;
  env_.emit = [&](std::string_view name, const std::string& payload) {
    events_.sink()(name, payload);
    if (name == "patch" && (payload.find(R"("phase":"ready")") != std::string::npos ||
                            payload.find(R"("phase":"error")") != std::string::npos)) {
      flags_clear_at_last_event = !app_->busy && !hd_->stop;
    }
  };
  ::testing::internal::CaptureStderr();
  app_->busy = true;
  hd_->stop = true;
  check_thread(env_, false);
  wait_for_hd_thread(*hd_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(flags_clear_at_last_event);
  ASSERT_NE(app_->store(), nullptr);
  EXPECT_NE(err.find("patch: ready build b1 seq 1 {\"downloaded\":"), std::string::npos) << err;
  EXPECT_FALSE(events_.payloads_with(R"("phase":"ready")").empty());
  // The HD downloader got the new store and fetched its group.
  EXPECT_NE(err.find("hd: group g1 complete"), std::string::npos) << err;
  EXPECT_TRUE(app_->store()->group_ready(0));

  // A failing check leaves the store empty, starts no downloader and ends with "error".
  const std::string dead = server_->base_url();
  server_.reset();
  use_patch_base(dead);
  std::filesystem::remove_all(root_.path());
  app_->release_store();
  const std::string err2 = run_check();
  EXPECT_TRUE(flags_clear_at_last_event);
  EXPECT_EQ(app_->store(), nullptr);
  EXPECT_FALSE(hd_->running);
  EXPECT_TRUE(err2.starts_with("patch: error offline: version server: ")) << err2;
  EXPECT_NE(last_event().find(R"("phase":"error","done":0)"), std::string::npos);
}

// The HD downloader never sees its stop cleared while it still holds the previous check's store:
// a watcher reads the target the moment Hd::stop falls, many checks in a row. A downloader thread
// is pretended (Hd::running held), so the hand-over only replaces the target.
TEST_F(CheckThreadTest, TheDownloaderHasTheNewStoreBeforeItsStopIsCleared) {
  use_patch_base(server_->base_url());
  env_.start_thread = [](std::function<void()>) { return false; };  // no downloader of its own
  int stale = 0;
  std::string err;
  for (int round = 0; round < 40; ++round) {
    hd_->running = true;
    std::atomic<bool> done{false};
    app_->busy = true;
    hd_->stop = true;
    std::thread watcher([&] {
      while (hd_->stop.load() && !done.load()) {
      }
      if (done.load()) return;
      std::lock_guard hold(hd_->target_mutex);
      if (!hd_->target || hd_->target->store != app_->store()) ++stale;
    });
    err += run_check();
    done = true;
    watcher.join();
  }
  hd_->running = false;
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(err.find("patch: error"), std::string::npos) << err;
}

// A downloader thread that cannot be started does not turn a successful check into a failure:
// the check ends "ready", Hd::running is clear for the next try, and one "hd: " line says why.
TEST_F(CheckThreadTest, AnHdThreadThatCannotStartLeavesTheCheckReady) {
  use_patch_base(server_->base_url());
  env_.start_thread = [](std::function<void()>) -> bool {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const std::string err = run_check();
  EXPECT_NE(err.find("patch: ready build b1 seq 1 "), std::string::npos) << err;
  EXPECT_NE(err.find("\nhd: the background download cannot start: failed to spawn thread\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("patch: error"), std::string::npos) << err;
  EXPECT_FALSE(hd_->running || app_->busy || hd_->stop);
  ASSERT_NE(app_->store(), nullptr);
  EXPECT_NE(last_event().find(R"("phase":"ready")"), std::string::npos);
}

}  // namespace
}  // namespace vo
