#include "app/launcher/quit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "app/hd/hd.h"
#include "app/launcher/app_state.h"
#include "app/launcher/check.h"
#include "app/patcher/patcher_testing.h"
#include "app/store/store_layout.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using vo::testing::make_file;
using vo::testing::options_from;
using vo::testing::pattern_bytes;
using vo::testing::TempDir;
namespace fs = std::filesystem;

// How long a stop may take here. A sound stop takes about a second, at most a few on a loaded
// machine; a transfer that is not left runs on for over a minute (the rules below trickle) or
// until the HTTP client's stall limit (30 s).
constexpr milliseconds kStopBound = seconds(10);

// A check and an HD downloader on a real fake server, with the rules each test gives it. The
// transfer gathers what arrives and writes it out at each progress report and whenever the link
// goes quiet, so the partial file holds the bytes of a trickle's piece or of a stalled body soon
// after they came, however fast the machine is.
class QuitConcurrentTest : public ::testing::Test {
 protected:
  QuitConcurrentTest() {
    vo::testing::ReleaseSpec spec;
    spec.packs = {{"base", ""}, {"hd1", "g1"}};
    spec.groups = {"g1"};
    spec.shards = {{make_file("index.html", pattern_bytes(600'000, 1), "base"),
                    make_file("maps/m.json", pattern_bytes(400'000, 2), "hd1")}};
    vo::testing::build_release(spec, release_.path());
    server_.emplace(release_.path());
    options_ = options_from({{"VO_PATCH_BASE", server_->base_url().c_str()}});
    app_ = std::make_shared<AppState>(hd_, *net::HttpClient::create(), options_);
    env_.app = app_;
    env_.emit = events_.sink();
    env_.install_dir = [this] { return root_.path(); };
  }

  fs::path part(const std::string& pack) const { return root_.path() / "packs" / (pack + ".part"); }
  // Waits until `pack`'s partial file exists (the transfer has begun) and holds `bytes` or more.
  bool transfer_under_way(const std::string& pack, std::uintmax_t bytes) const {
    return vo::testing::eventually([&] {
      std::error_code ec;
      const auto size = fs::file_size(part(pack), ec);
      return !ec && size >= bytes;
    });
  }

  // A fresh application whose check meets `rule` on packs/<pack>.vop, stopped once that pack's
  // partial file holds `bytes`: what the threads wrote on standard error, and how long the stop
  // took (all threads joined).
  std::pair<std::string, milliseconds> stop_during(const std::string& pack, const char* rule,
                                                   std::uintmax_t bytes) {
    fs::remove_all(root_.path());
    server_->clear_rules();
    server_->set_rule("/packs/" + pack + ".vop", rule);
    hd_ = std::make_shared<Hd>(0);
    app_ = std::make_shared<AppState>(hd_, *net::HttpClient::create(), options_);
    env_.app = app_;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(start_check(env_, false));
    EXPECT_TRUE(transfer_under_way(pack, bytes));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_threads(*app_, 2 * kStopBound));
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(app_->threads.running(), 0u);
    return {::testing::internal::GetCapturedStderr(), took};
  }

  TempDir release_, root_;
  std::optional<vo::testing::FakePatchServer> server_;
  Options options_;  // start-up's record: the patch base is the server's
  std::shared_ptr<Hd> hd_ = std::make_shared<Hd>(0);
  std::shared_ptr<AppState> app_;
  vo::testing::EventLog events_;
  CheckThreadEnv env_;
};

TEST_F(QuitConcurrentTest, TheHdDownloaderLeavesItsTransferKeepsItsPartialFileAndIsJoined) {
  // 400 kB at 4 kB/s, or 40 kB and then nothing: far longer than the stop bound, unless the
  // downloader stops (also while no byte arrives).
  const char* const rules[] = {R"({"trickle": [4096, 1.0]})", R"({"stall_after": 40000})"};
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    const auto [err, took] = stop_during("hd1", rule, 4096);
    EXPECT_LT(took, kStopBound);
    EXPECT_EQ(hd::threads_alive(), 0u);
    EXPECT_FALSE(hd_->running);
    // The transfer stopped part-way; its bytes stay for the next start.
    std::error_code ec;
    EXPECT_GT(fs::file_size(part("hd1"), ec), 0u);
    EXPECT_LT(fs::file_size(part("hd1"), ec), 400'000u);
    EXPECT_FALSE(fs::exists(pack_path(root_.path(), "hd1")));
    EXPECT_EQ(err.find("hd: "), std::string::npos) << err;
  }
}

TEST_F(QuitConcurrentTest,
       ACheckLeavesItsTransferAtQuitKeepsItsPartialFileAndStartsNoHdDownloader) {
  // 600 kB at 8 kB/s, or 100 kB and then nothing: far longer than the stop bound either way,
  // unless the check leaves its transfer (also while no byte arrives).
  const char* const rules[] = {R"({"trickle": [8192, 1.0]})", R"({"stall_after": 100000})"};
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    const auto [err, took] = stop_during("base", rule, 8192);
    EXPECT_LT(took, kStopBound);
    // One line, no retry: the check ended as halted.
    EXPECT_NE(err.find("patch: error check halted: the application is ending\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("(try 2 of 4"), std::string::npos) << err;
    // The partial file stays for the next start; nothing was installed, no HD downloader began.
    std::error_code ec;
    EXPECT_GE(fs::file_size(part("base"), ec), 8192u);
    EXPECT_LT(fs::file_size(part("base"), ec), 600'000u);
    EXPECT_FALSE(fs::exists(pack_path(root_.path(), "base")));
    EXPECT_FALSE(hd_->running);
    EXPECT_FALSE(app_->busy);
    EXPECT_FALSE(start_check(env_, false));
  }
}

}  // namespace
}  // namespace vo
