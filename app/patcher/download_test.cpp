#include "app/patcher/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "app/patcher/check_context.h"
#include "app/patcher/pack_transfer.h"
#include "app/patcher/patcher_testing.h"
#include "app/store/pack_stamps.h"
#include "app/store/store_layout.h"
#include "base/file_io.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using vo::testing::make_file;
using vo::testing::pattern_bytes;

using std::chrono::milliseconds;

// Packs a (5000 B), big (700,000 B) and c (3000 B), each exactly its one file.
class DownloadTest : public vo::testing::PatcherTest {
 protected:
  void SetUp() override {
    vo::testing::ReleaseSpec spec;
    spec.gap = 0;
    spec.packs = {{"a", ""}, {"big", ""}, {"c", ""}};
    spec.shards = {{make_file("x", pattern_bytes(5000, 'x'), "a"),
                    make_file("y", pattern_bytes(700'000, 'y'), "big"),
                    make_file("z", pattern_bytes(3000, 'z'), "c")}};
    publish(spec);
    std::filesystem::create_directories(root_ / "packs");
  }

  Status download(const std::vector<std::string>& names) {
    return download_packs(context(), built_.top, names);
  }
  std::string served(const std::string& name) { return served_pack(name); }
  std::string part(const std::string& name) { return partial_path(root_.path(), name); }
  std::vector<vo::testing::ServedRequest> pack_requests() { return requests_for("/packs/"); }
};

TEST_F(DownloadTest, FetchesEveryPackAndStampsIt) {
  ASSERT_TRUE(download({"a", "big", "c"}));
  const PackStat stat = load_packstat(root_.path());
  for (const char* name : {"a", "big", "c"}) {
    EXPECT_EQ(vo::testing::read_file(pack_path(root_.path(), name)), served(name)) << name;
    EXPECT_TRUE(pack_intact(root_.path(), stat, name, built_.top.packs.at(name))) << name;
    EXPECT_FALSE(std::filesystem::exists(part(name)));
  }
  for (const auto& r : pack_requests()) EXPECT_FALSE(r.range) << r.path;
  const auto events = events_.payloads_with(R"("phase":"download")");
  ASSERT_FALSE(events.empty());
  const std::string total = std::to_string(708'000);
  EXPECT_NE(events.back().find("\"done\":" + total + ",\"total\":" + total), std::string::npos)
      << events.back();
  EXPECT_TRUE(time_.sleeps().empty());
}

TEST_F(DownloadTest, ResumesAPartialFileAndRestartsWhenTheRangeIsIgnored) {
  vo::testing::write_file(part("a"), served("a").substr(0, 1000));
  ASSERT_TRUE(download({"a"}));
  auto requests = pack_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "bytes=1000-");
  EXPECT_EQ(requests[0].status, 206);
  EXPECT_EQ(vo::testing::read_file(pack_path(root_.path(), "a")), served("a"));

  std::filesystem::remove(pack_path(root_.path(), "a"));
  vo::testing::write_file(part("a"), served("a").substr(0, 1000));
  server_->clear_log();
  server_->set_rule("/packs/a.vop", R"({"ignore_range": true})");
  ASSERT_TRUE(download({"a"}));
  requests = pack_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(vo::testing::read_file(pack_path(root_.path(), "a")), served("a"));
}

TEST_F(DownloadTest, PartialFilesTooLongOrComplete) {
  // Longer than the pack: deleted, fetched whole.
  vo::testing::write_file(part("a"), served("a") + "extra");
  ASSERT_TRUE(download({"a"}));
  ASSERT_EQ(pack_requests().size(), 1u);
  EXPECT_FALSE(pack_requests()[0].range);

  // Exactly as long and right: installed without a request.
  std::filesystem::remove(pack_path(root_.path(), "c"));
  vo::testing::write_file(part("c"), served("c"));
  server_->clear_log();
  ASSERT_TRUE(download({"c"}));
  EXPECT_TRUE(pack_requests().empty());
  EXPECT_TRUE(std::filesystem::exists(pack_path(root_.path(), "c")));

  // Exactly as long and wrong: deleted, and no second try.
  std::filesystem::remove(pack_path(root_.path(), "c"));
  std::string bad = served("c");
  bad[10] ^= 1;
  vo::testing::write_file(part("c"), bad);
  auto status = download({"c"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "pack c: hash mismatch (deleted, try again)");
  EXPECT_FALSE(std::filesystem::exists(part("c")));
  EXPECT_TRUE(time_.sleeps().empty());
}

TEST_F(DownloadTest, RetriesCurableFailuresFourTimes) {
  server_->set_rule("/packs/a.vop", R"({"status": 404})");
  ::testing::internal::CaptureStderr();
  auto status = download({"a"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "pack a: HTTP 404");
  EXPECT_EQ(pack_requests().size(), 4u);
  EXPECT_EQ(time_.sleeps(), (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000),
                                                       milliseconds(6000)}));
  EXPECT_EQ(err,
            "patch: pack a: HTTP 404 (try 2 of 4 in 2 s)\n"
            "patch: pack a: HTTP 404 (try 3 of 4 in 4 s)\n"
            "patch: pack a: HTTP 404 (try 4 of 4 in 6 s)\n");

  // Two failures, then the server recovers.
  server_->clear_rules();
  server_->set_rule("/packs/c.vop", R"({"status": 503, "count": 2})");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(download({"c"}));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(time_.sleeps().size(), 5u);
}

TEST_F(DownloadTest, ALostConnectionResumesOnTheNextTry) {
  server_->set_rule("/packs/big.vop", R"({"drop_after": 300000, "count": 1})");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(download({"big"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("patch: offline: pack big: ")) << err;
  const auto requests = pack_requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[1].range);
  EXPECT_NE(*requests[1].range, "bytes=0-");
  EXPECT_EQ(vo::testing::read_file(pack_path(root_.path(), "big")), served("big"));
}

TEST_F(DownloadTest, WrongOrOverlongBodiesAreDeletedWithoutRetry) {
  // A reply that claims the range but holds more than the pack: 6000 bytes for a pack of 5000.
  const std::string overlong = R"({"status": 206, "body": ")" + std::string(6000, 'q') + R"("})";
  for (const std::string& rule : {std::string(R"({"flip": [100]})"), overlong}) {
    server_->clear_rules();
    server_->set_rule("/packs/a.vop", rule);
    auto status = download({"a"});
    ASSERT_FALSE(status) << rule;
    EXPECT_EQ(status.error(), "pack a: hash mismatch (deleted, try again)") << rule;
    EXPECT_FALSE(std::filesystem::exists(part("a"))) << rule;
  }
  EXPECT_TRUE(time_.sleeps().empty());
}

TEST_F(DownloadTest, NoServerIsOfflineAndRetried) {
  stop_server();  // nothing listens there any more
  ::testing::internal::CaptureStderr();
  auto status = download({"a"});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("offline: pack a: ")) << status.error();
  EXPECT_EQ(time_.sleeps().size(), 3u);
}

TEST_F(DownloadTest, AFullDiskEndsAtOnce) {
  vo::testing::ScopedTmpfs tight(200 * 1024);
  if (!tight.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::filesystem::create_directories(tight.path() / "packs");
  auto status = download_packs(context(tight.path()), built_.top, {"big"});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("disk: full (No space left on device")) << status.error();
  EXPECT_EQ(status.failure().kind(), ErrorKind::kDiskFull);
  EXPECT_TRUE(time_.sleeps().empty());
}

TEST_F(DownloadTest, PresentPacksAndOtherWritersStampsAreKept) {
  // A pack already in place is counted without a request.
  vo::testing::write_file(pack_path(root_.path(), "a"), served("a"));
  // A stamp another writer saved before this check.
  {
    std::lock_guard hold(packstat_lock());
    save_packstat(root_.path(), {{"other", {{1, 2}, "d"}}});
  }
  ASSERT_TRUE(download({"a", "c"}));
  const auto requests = pack_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/packs/c.vop");
  const PackStat stat = load_packstat(root_.path());
  EXPECT_TRUE(stat.contains("a"));  // saved with the next downloaded pack
  EXPECT_TRUE(stat.contains("c"));
  EXPECT_EQ(stat.at("other"), (PackStamp{{1, 2}, "d"}));
}

// Every "download" event counts what the files hold when it is sent: the packs installed before,
// the bytes a partial file kept, and what the transfer has written of the pack in hand, which it
// gathers in between.
TEST_F(DownloadTest, EveryEventCountsWhatIsOnDisk) {
  vo::testing::write_file(part("big"), served("big").substr(0, 1000));
  const std::vector<std::string> names = {"a", "big", "c"};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> done_and_on_disk;
  CheckContext ctx = context();
  ctx.emit = [&](std::string_view, const std::string& payload) {
    const std::size_t at = payload.find(R"("done":)") + 7;
    std::uint64_t on_disk = 0;
    for (const auto& name : names) {
      const fs::path vop = pack_path(root_.path(), name);
      on_disk += std::filesystem::exists(vop) ? std::filesystem::file_size(vop)
                                              : partial_length(part(name));
    }
    done_and_on_disk.emplace_back(std::stoull(payload.substr(at)), on_disk);
  };
  ASSERT_TRUE(download_packs(ctx, built_.top, names));
  ASSERT_GE(done_and_on_disk.size(), 5u);
  for (const auto& [done, on_disk] : done_and_on_disk) EXPECT_EQ(done, on_disk);
  EXPECT_EQ(done_and_on_disk.back().first, 708'000u);
}

TEST_F(DownloadTest, AnEmptyListSendsOneEvent) {
  ASSERT_TRUE(download({}));
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second,
            R"({"phase":"download","done":0,"total":0,"speed":0.0,"build":"b1","seq":1,)"
            R"("files":0,"msg":""})");
}

TEST(RetryRuleTest, TheKindDecidesNotTheWording) {
  const struct {
    Error failure;
    bool retried;
  } cases[] = {
      {os_error(ENOSPC), false},
      {os_error(EROFS), false},
      {fail(ErrorKind::kDiskFull, "full, however it is worded"), false},
      {fail(ErrorKind::kIntegrity, "pack a: hash mismatch (deleted, try again)"), false},
      {fail(ErrorKind::kOffline, "offline: pack a: Connection reset"), true},
      {fail(ErrorKind::kHttpStatus, "pack a: HTTP 503"), true},
      // Local failures: the next try would meet the same folder, link or device.
      {os_error(EIO), false},
      {os_error(EISDIR), false},
      {naming_path("/x/packs/a.vop", os_error(EISDIR)), false},
      {fail(ErrorKind::kLocal, "/x/packs/a.part: not a regular file"), false},
      {fail("failed to write whole buffer"), true},
      // Texts that merely read like a storage failure or a mismatch are other failures.
      {fail("disk: full (as a server might say)"), true},
      {fail("pack a: HTTP 500 hash mismatch"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worth_another_try(c.failure), c.retried)
        << kind_name(c.failure.kind()) << ": " << c.failure.text();
  }
}

// A link of 160 KB/s (16,000 bytes every 0.1 s) with the real clock: a 600,000-byte pack takes
// about 3.75 s and reports its progress every quarter second, each time with every byte it
// counted already in the partial file.
TEST_F(DownloadTest, ASlowLinkReportsEveryQuarterSecondWithTheCountedBytesOnDisk) {
  struct Sent {
    double at;  // seconds since the download began
    std::uint64_t done, on_disk;
  };
  vo::testing::ReleaseSpec spec;
  spec.gap = 0;
  spec.packs = {{"p", ""}};
  spec.shards = {{make_file("f", pattern_bytes(600'000, 'p'), "p")}};
  publish(spec);
  server_->set_rule("/packs/p.vop", R"({"trickle": [16000, 0.1]})");

  std::mutex mutex;
  std::vector<Sent> sent;
  const auto begin = std::chrono::steady_clock::now();
  CheckContext ctx = context();
  ctx.seams = &system_seams();
  ctx.emit = [&](std::string_view, const std::string& payload) {
    if (payload.find(R"("phase":"download")") == std::string::npos) return;
    const std::size_t at = payload.find(R"("done":)") + 7;
    std::lock_guard hold(mutex);
    sent.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(),
                    std::stoull(payload.substr(at)), partial_length(part("p"))});
  };
  ASSERT_TRUE(download_packs(ctx, built_.top, {"p"}));

  ASSERT_GE(sent.size(), 2u);
  sent.pop_back();  // the final event, with done = total, comes after the install
  // Gathering 256 KiB before each write gave 2 events here; one per 0.25 s gives about 14.
  EXPECT_GE(sent.size(), 10u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].on_disk, sent[i].done) << i;
    if (i == 0) continue;
    const double gap = sent[i].at - sent[i - 1].at;
    EXPECT_GE(gap, 0.24) << i;  // the throttle
    // No long silence while bytes arrive; a busy machine may hold the client a moment, and a
    // slower cadence shows in the count above.
    EXPECT_LE(gap, 5.0) << i;
  }
}

}  // namespace
}  // namespace vo
