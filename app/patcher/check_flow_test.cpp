#include "app/patcher/check_flow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <map>

#include "app/patcher/patcher_testing.h"
#include "app/store/pack_stamps.h"
#include "app/store/state_documents.h"
#include "app/store/store.h"
#include "app/store/store_layout.h"
#include "app/store/store_testing.h"
#include "base/text.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "vopack/crypto.h"
#include "vopack/file_hash.h"
#include "vopack/shard.h"

namespace vo {
namespace {

using vo::testing::make_file;
using vo::testing::pattern_bytes;

using vo::testing::options_from;
using vo::testing::TempDir;
using vopack::file_sha256;

std::string sha256_of(std::string_view bytes) {
  return hex_digits(vopack::crypto::sha256(vopack::crypto::as_bytes(bytes)));
}

// Two base packs and one HD group.
vo::testing::ReleaseSpec spec(std::uint64_t seq) {
  vo::testing::ReleaseSpec s;
  s.seq = seq;
  s.build = "b" + std::to_string(seq);
  s.packs = {{"base", ""}, {"more", ""}, {"hd1", "g1"}};
  s.groups = {"g1"};
  s.shards = {{make_file("index.html", pattern_bytes(3000, 'i'), "base"),
               make_file("a.js", pattern_bytes(40000, 'a'), "more")},
              {make_file("maps/m.json", pattern_bytes(5000, 'm'), "hd1")}};
  return s;
}

class CheckFlowTest : public vo::testing::PatcherTest {
 public:  // the table cases below arrange the fixture through a reference
  using PatcherTest::release_;
  using PatcherTest::root_;
  using PatcherTest::served_pack;
  using PatcherTest::server_;

  void SetUp() override { publish(spec(1)); }

  Result<CheckOutcome> check(bool repair = false, const fs::path* root = nullptr) {
    const auto ctx = root ? context(*root) : context();
    ::testing::internal::CaptureStderr();
    auto outcome = check_flow(ctx, repair);
    stderr_ = ::testing::internal::GetCapturedStderr();
    return outcome;
  }
  size_t requests_to(std::string_view prefix) { return requests_for(prefix).size(); }

  std::string stderr_;
};

TEST_F(CheckFlowTest, FreshInstallFetchesTheBaseContentOnly) {
  auto outcome = check();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->offline);
  EXPECT_EQ(outcome->catalog.recs.size(), 3u);
  EXPECT_EQ(outcome->downloaded,
            built_.top.packs.at("base").size + built_.top.packs.at("more").size);
  EXPECT_EQ(vo::testing::read_file(pack_path(root_.path(), "base")), served_pack("base"));
  EXPECT_FALSE(fs::exists(pack_path(root_.path(), "hd1")));  // left to the HD downloader
  auto current = load_current(root_.path());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->top.seq, 1u);
  EXPECT_EQ(vo::testing::read_file(root_ / "state/groups.json"), "[]");
  EXPECT_EQ(check_summary(*outcome, 12), R"({"downloaded":)" + std::to_string(outcome->downloaded) +
                                             R"(,"repaired":0,"offline":false,"ms":12,"files":3})");

  // The next check finds everything intact: no pack is fetched, nothing downloaded.
  server_->clear_log();
  auto again = check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->downloaded, 0u);
  EXPECT_EQ(requests_to("/packs/"), 0u);
  EXPECT_EQ(requests_to("/manifest"), 0u);  // same seq: the manifest is not fetched again
  const auto query = events_.payloads_with(R"("phase":"query")");
  ASSERT_EQ(query.size(), 2u);
  EXPECT_NE(query[1].find(R"("build":"b1","seq":0)"), std::string::npos) << query[1];
}

TEST_F(CheckFlowTest, RetriedFailuresAreLoggedAndCured) {
  server_->set_rule("/packs/base.vop", R"({"status": 500, "count": 2})");
  auto outcome = check();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_NE(stderr_.find("patch: pack base: HTTP 500 (try 2 of 4 in 2 s)\n"), std::string::npos);
  EXPECT_NE(stderr_.find("patch: pack base: HTTP 500 (try 3 of 4 in 4 s)\n"), std::string::npos);
}

TEST_F(CheckFlowTest, FailuresThatEndTheCheck) {
  struct Case {
    const char* what;
    std::function<void(CheckFlowTest&)> arrange;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"a flipped byte",
       [](CheckFlowTest& t) { t.server_->set_rule("/packs/base.vop", R"({"flip": [7]})"); },
       "pack base: hash mismatch (deleted, try again)"},
      {"latest.json names another build",
       [](CheckFlowTest& t) {
         vo::testing::write_file(
             t.release_ / "latest.json",
             R"({"format":1,"seq":1,"build":"other","manifest":"manifest.json",)"
             R"("sig":"manifest.json.sig","size":1})");
       },
       "latest.json does not match its manifest"},
      {"a manifest byte changed",
       [](CheckFlowTest& t) {
         std::string m = vo::testing::read_file(t.release_ / "manifest.json");
         m[m.find("\"b1\"") + 1] = 'c';
         vo::testing::write_file(t.release_ / "manifest.json", m);
       },
       "manifest signature: The signature verification failed"},
      {"the manifest is missing",
       [](CheckFlowTest& t) { t.server_->set_rule("/manifest.json", R"({"status": 404})"); },
       "manifest: HTTP 404"},
      {"nothing installed, latest.json missing",
       [](CheckFlowTest& t) { t.server_->set_rule("/latest.json", R"({"status": 404})"); },
       "offline: version server: latest.json: HTTP 404"},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh release and server for each case
    fs::remove_all(root_.path());
    c.arrange(*this);
    auto outcome = check();
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().substr(0, c.want_prefix.size()), c.want_prefix)
        << c.what << ": " << outcome.error();
    EXPECT_FALSE(load_current(root_.path())) << c.what;
  }
}

TEST_F(CheckFlowTest, TransferFaultsThroughTheWholeCheck) {
  struct Case {
    const char* what;
    std::function<void(CheckFlowTest&)> arrange;
    std::string want;  // "" for success; else the start of the check's failure
    std::function<void(CheckFlowTest&)> verify;
  };
  auto pack_requests = [](CheckFlowTest& t) {
    std::vector<vo::testing::ServedRequest> out;
    for (auto& r : t.server_->log()) {
      if (r.path == "/packs/more.vop") out.push_back(r);
    }
    return out;
  };
  const Case cases[] = {
      {"resume from a partial file",
       [](CheckFlowTest& t) {
         vo::testing::write_file(t.root_ / "packs/more.part",
                                 t.served_pack("more").substr(0, 1000));
       },
       "",
       [&](CheckFlowTest& t) {
         auto r = pack_requests(t);
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].range, "bytes=1000-");
       }},
      {"the server ignores the range",
       [](CheckFlowTest& t) {
         vo::testing::write_file(t.root_ / "packs/more.part",
                                 t.served_pack("more").substr(0, 1000));
         t.server_->set_rule("/packs/more.vop", R"({"ignore_range": true})");
       },
       "", [&](CheckFlowTest& t) { EXPECT_EQ(pack_requests(t).at(0).status, 200); }},
      {"a body dropped after some bytes is resumed",
       [](CheckFlowTest& t) {
         t.server_->set_rule("/packs/more.vop", R"({"drop_after": 20000, "count": 1})");
       },
       "",
       [&](CheckFlowTest& t) {
         auto r = pack_requests(t);
         ASSERT_EQ(r.size(), 2u);
         ASSERT_TRUE(r[1].range);
         EXPECT_NE(*r[1].range, "bytes=0-");
       }},
      {"always 404",
       [](CheckFlowTest& t) { t.server_->set_rule("/packs/more.vop", R"({"status": 404})"); },
       "pack more: HTTP 404", [&](CheckFlowTest& t) { EXPECT_EQ(pack_requests(t).size(), 4u); }},
      // Planted links: a partial file and the temporary file of state/packstat.json that point
      // at files of the user's. Neither is written through; both are made afresh.
      {"a partial file planted as a link",
       [](CheckFlowTest& t) {
         vo::testing::write_file(t.root_ / "victim.txt", "mine");
         fs::create_symlink(t.root_ / "victim.txt", t.root_ / "packs/more.part");
       },
       "",
       [&](CheckFlowTest& t) {
         EXPECT_EQ(vo::testing::read_file(t.root_ / "victim.txt"), "mine");
         EXPECT_FALSE(pack_requests(t).at(0).range);  // the link held no bytes of ours
       }},
      {"the temporary stamps file planted as a link",
       [](CheckFlowTest& t) {
         vo::testing::write_file(t.root_ / "victim2.txt", "mine");
         fs::create_directories(t.root_ / "state");
         fs::create_symlink(t.root_ / "victim2.txt", t.root_ / "state/packstat.tmp");
       },
       "",
       [&](CheckFlowTest& t) {
         EXPECT_EQ(vo::testing::read_file(t.root_ / "victim2.txt"), "mine");
         EXPECT_FALSE(fs::is_symlink(t.root_ / "state/packstat.json"));
         EXPECT_TRUE(load_packstat(t.root_.path()).contains("more"));
       }},
  };
  for (const auto& c : cases) {
    SetUp();
    fs::remove_all(root_.path());
    fs::create_directories(root_ / "packs");
    c.arrange(*this);
    auto outcome = check();
    if (c.want.empty()) {
      ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
      EXPECT_EQ(vo::testing::read_file(pack_path(root_.path(), "more")), served_pack("more"))
          << c.what;
    } else {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error().substr(0, c.want.size()), c.want) << c.what;
    }
    c.verify(*this);
  }
}

// latest.json with other `manifest` and `sig` paths (their JSON text, escapes and all).
void write_latest(const fs::path& release, const std::string& manifest, const std::string& sig) {
  vo::testing::write_file(release / "latest.json",
                          R"({"format":1,"seq":1,"build":"b1","manifest":")" + manifest +
                              R"(","sig":")" + sig + R"(","size":1})");
}

TEST_F(CheckFlowTest, HostileServersEndTheCheckWithTheirTexts) {
  client_options_.stall_limit = std::chrono::seconds(2);
  const std::string shard = built_.top.shards[0].id;
  struct Case {
    const char* what;
    std::function<void(CheckFlowTest&)> arrange;
    std::string want;
    ErrorKind kind;
    const char* never_asked;  // a path prefix that no request may name; "" for none
  };
  const Case cases[] = {
      {"latest.json stalls",
       [](CheckFlowTest& t) { t.server_->set_rule("/latest.json", R"({"stall_after": 10})"); },
       "offline: version server: latest.json: transfer stalled: no data for 2 s",
       ErrorKind::kOffline, "/manifest"},
      {"the manifest stalls before its head",
       [](CheckFlowTest& t) { t.server_->set_rule("/manifest.json", R"({"delay": 60})"); },
       "offline: manifest: transfer stalled: no data for 2 s", ErrorKind::kOffline, "/index/"},
      {"the manifest stalls in its body",
       [](CheckFlowTest& t) { t.server_->set_rule("/manifest.json", R"({"stall_after": 100})"); },
       "offline: manifest: transfer stalled: no data for 2 s", ErrorKind::kOffline, "/index/"},
      {"the signature stalls",
       [](CheckFlowTest& t) {
         t.server_->set_rule("/manifest.json.sig", R"({"stall_after": 10})");
       },
       "offline: manifest: transfer stalled: no data for 2 s", ErrorKind::kOffline, "/index/"},
      {"a shard stalls",
       [](CheckFlowTest& t) { t.server_->set_rule("/index/*", R"({"stall_after": 10})"); },
       "shard " + shard + ": transfer stalled: no data for 2 s", ErrorKind::kOffline, "/packs/"},
      {"latest.json without end",
       [](CheckFlowTest& t) { t.server_->set_rule("/latest.json", R"({"endless": true})"); },
       "offline: version server: latest.json: body longer than 65536 bytes", ErrorKind::kOffline,
       "/manifest"},
      {"a manifest without end",
       [](CheckFlowTest& t) { t.server_->set_rule("/manifest.json", R"({"endless": true})"); },
       "manifest: body longer than 16777216 bytes", ErrorKind::kOther, "/index/"},
      {"a signature without end",
       [](CheckFlowTest& t) { t.server_->set_rule("/manifest.json.sig", R"({"endless": true})"); },
       "manifest: body longer than 65536 bytes", ErrorKind::kOther, "/index/"},
      {"a shard without end",
       [](CheckFlowTest& t) { t.server_->set_rule("/index/*", R"({"endless": true})"); },
       "shard " + shard + ": body longer than 67108864 bytes", ErrorKind::kOther, "/packs/"},
      {"a control character in the manifest path",
       [](CheckFlowTest& t) {
         write_latest(t.release_.path(), R"(manifest\u0001.json)", "manifest.json.sig");
       },
       "latest.json: the manifest path holds a control character", ErrorKind::kOther, "/manifest"},
      {"a line break in the signature path",
       [](CheckFlowTest& t) {
         write_latest(t.release_.path(), "manifest.json", R"(sig\nHost: x)");
       },
       "latest.json: the sig path holds a control character", ErrorKind::kOther, "/manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fs::remove_all(root_.path());
    c.arrange(*this);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = check();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.want);
    EXPECT_EQ(outcome.failure().kind(), c.kind);
    EXPECT_EQ(requests_to(c.never_asked), 0u);
    EXPECT_FALSE(load_current(root_.path()));
  }
}

TEST_F(CheckFlowTest, AStalledPackIsRetriedLikeADroppedOne) {
  client_options_.stall_limit = std::chrono::seconds(2);
  server_->set_rule("/packs/more.vop", R"({"stall_after": 20000, "count": 1})");
  auto outcome = check();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_NE(stderr_.find("patch: offline: pack more: transfer stalled: no data for 2 s "
                         "(try 2 of 4 in 2 s)\n"),
            std::string::npos)
      << stderr_;
  const auto more = requests_for("/packs/more.vop");
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[1].range, "bytes=20000-");
  EXPECT_EQ(vo::testing::read_file(pack_path(root_.path(), "more")), served_pack("more"));

  // A range that stalls ends the repair with its own label.
  std::string bytes = served_pack("more");
  bytes[bytes.size() / 2] ^= 1;
  vo::testing::write_file(pack_path(root_.path(), "more"), bytes);
  server_->set_rule("/packs/more.vop", R"({"stall_after": 0})");
  auto repair = check(/*repair=*/true);
  ASSERT_FALSE(repair);
  EXPECT_EQ(repair.error(), "offline: repair a.js: transfer stalled: no data for 2 s");
}

// One check in a process of its own (vo_check_memory): its outcome line and its peak resident
// set in KiB.
std::pair<std::string, long> check_in_child(const fs::path& root, const std::string& base) {
  vo::testing::TempDir out;
  const std::string command = vo::testing::shell_quote(VO_CHECK_MEMORY) + " " +
                              vo::testing::shell_quote(root.string()) + " " +
                              vo::testing::shell_quote(base) + " >" +
                              vo::testing::shell_quote((out / "out").string());
  EXPECT_EQ(vo::testing::run(command), 0) << command;
  const std::string text = vo::testing::read_file(out / "out");
  const size_t peak = text.find("peak_kb ");
  if (peak == std::string::npos) return {text, -1};
  return {text.substr(0, text.find('\n')), std::stol(text.substr(peak + 8))};
}

TEST_F(CheckFlowTest, BodiesWithoutEndCostNoMoreMemoryThanTheirBounds) {
  const auto normal = check_in_child(root_.path(), base());
  ASSERT_EQ(normal.first, "check: ok");
  const struct {
    const char* path;
    std::string want;
  } cases[] = {
      {"/manifest.json", "check: manifest: body longer than 16777216 bytes"},
      {"/index/*", "check: shard " + built_.top.shards[0].id + ": body longer than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir root;
    server_->clear_rules();
    server_->set_rule(c.path, R"({"endless": true})");
    const auto hostile = check_in_child(root.path(), base());
    EXPECT_EQ(hostile.first, c.want);
    // Within 100 MB of a normal check (without the bounds: gigabytes).
    EXPECT_LT(hostile.second - normal.second, 100 * 1000 * 1000 / 1024)
        << hostile.second << " KiB against " << normal.second << " KiB";
    std::cout << "peak of a check: " << normal.second << " KiB normal, " << hostile.second
              << " KiB against an endless " << c.path << "\n";
  }
}

TEST_F(CheckFlowTest, RepairRefusesWholeBodiesAndShortOnes) {
  ASSERT_TRUE(check());
  const auto path = pack_path(root_.path(), "more");
  const std::string good = vo::testing::read_file(path);
  const struct {
    const char* rule;
    const char* want;
  } cases[] = {
      {R"({"ignore_range": true})", "repair a.js: HTTP 200"},
      {R"({"status": 206, "body": "short"})", "repair a.js: short read"},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    bytes[bytes.size() / 2] ^= 1;
    vo::testing::write_file(path, bytes);
    server_->clear_rules();
    server_->set_rule("/packs/more.vop", c.rule);
    auto outcome = check(/*repair=*/true);
    ASSERT_FALSE(outcome) << c.rule;
    EXPECT_EQ(outcome.error(), c.want);
  }
}

TEST_F(CheckFlowTest, OfflineTexts) {
  stop_server();
  auto nothing = check();
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().starts_with("offline: version server: latest.json: "))
      << nothing.error();
  EXPECT_EQ(nothing.error().find("offline: ", 1), std::string::npos);
  EXPECT_EQ(nothing.failure().kind(), ErrorKind::kOffline);

  // Installed and intact: an offline success that names the failure on standard error.
  serve();
  ASSERT_TRUE(check());
  stop_server();
  auto intact = check();
  ASSERT_TRUE(intact) << intact.error();
  EXPECT_TRUE(intact->offline);
  EXPECT_TRUE(stderr_.starts_with("version server: offline: latest.json: ")) << stderr_;
  auto repair = check(/*repair=*/true);
  ASSERT_FALSE(repair);
  EXPECT_EQ(repair.error(),
            "offline: files are missing or damaged and the patch server is unreachable");
  fs::remove(pack_path(root_.path(), "more"));
  auto missing = check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), repair.error());
}

TEST_F(CheckFlowTest, AnOlderVersionDocumentFetchesNothing) {
  ASSERT_TRUE(check());
  vo::testing::write_file(release_ / "latest.json",
                          R"({"format":1,"seq":0,"build":"b0","manifest":"m0.json",)"
                          R"("sig":"m0.json.sig","size":1})");
  server_->clear_log();
  auto outcome = check();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->manifest.seq, 1u);
  EXPECT_EQ(requests_to("/m0"), 0u);
}

TEST_F(CheckFlowTest, ARepairMendsADamagedRecordByOneRange) {
  ASSERT_TRUE(check());
  const auto path = pack_path(root_.path(), "more");
  std::string bytes = vo::testing::read_file(path);
  bytes[bytes.size() / 2] ^= 1;
  vo::testing::write_file(path, bytes);
  server_->clear_log();
  auto outcome = check(/*repair=*/true);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->repaired, 1u);
  EXPECT_EQ(requests_to("/packs/more.vop"), 1u);
  EXPECT_EQ(vo::testing::read_file(path), served_pack("more"));
}

TEST_F(CheckFlowTest, SeedContentInstallsWithTheServerDown) {
  options_ = options_from({{"VO_CONTENT_DIR", release_.path().c_str()}});
  stop_server();
  auto outcome = check();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->offline);
  EXPECT_EQ(outcome->downloaded, 0u);
  ASSERT_TRUE(load_current(root_.path()));
  EXPECT_FALSE(events_.payloads_with(R"("phase":"import")").empty());
}

TEST_F(CheckFlowTest, NotEnoughRoomOnASmallFileSystem) {
  vo::testing::ScopedTmpfs tight(40 * 1024);
  if (!tight.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path root = tight.path();
  auto outcome = check(false, &root);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(
      outcome.error().starts_with("disk: full (needs 0 MB, 0 MB free in " + root.string() + ")"))
      << outcome.error();
}

TEST_F(CheckFlowTest, CleanUpAndADamagedShardFetchedAgain) {
  ASSERT_TRUE(check());
  for (const char* stray : {"packs/old.vop", "packs/old.part", "state/index/stale.json.gz"}) {
    vo::testing::write_file(root_ / stray, "x");
  }
  vo::testing::write_file(root_ / "packs/notes.txt", "kept");
  const auto shard = *index_path(root_.path(), built_.top.shards[0].id);
  vo::testing::write_file(shard, "damaged");
  auto outcome = check();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_NE(stderr_.find("patch: catalog shard " + built_.top.shards[0].id), std::string::npos)
      << stderr_;
  EXPECT_NE(stderr_.find(": checking the shards\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "packs/old.vop"));
  EXPECT_FALSE(fs::exists(root_ / "packs/old.part"));
  EXPECT_FALSE(fs::exists(root_ / "state/index/stale.json.gz"));
  EXPECT_TRUE(fs::exists(root_ / "packs/notes.txt"));
}

// A folder where a file of the store belongs fails the check at once, naming the folder: no
// later try would find anything else there.
TEST_F(CheckFlowTest, LocalFailuresNameTheirPathAndAreNotRetried) {
  const std::string root = root_.path().string();
  const struct {
    const char* folder;
    std::string want;
  } cases[] = {
      {"packs/more.vop", root + "/packs/more.vop: Is a directory (os error 21)"},
      {"state/current.bin", root + "/state/current.bin: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_.path());
    fs::create_directories(root_ / c.folder);
    server_->clear_log();
    const size_t sleeps = time_.sleeps().size();
    auto outcome = check();
    ASSERT_FALSE(outcome) << c.folder;
    EXPECT_EQ(outcome.error(), c.want);
    EXPECT_EQ(outcome.failure().kind(), ErrorKind::kLocal) << c.folder;
    EXPECT_EQ(time_.sleeps().size(), sleeps) << c.folder;  // no waits for another try
    EXPECT_LE(requests_to("/packs/more.vop"), 1u) << c.folder;
  }
}

// A damaged shard file beside a damaged pack: the repair step's catalog fetches the shard again
// as the final catalog does, so a plain check heals the store without a repair being asked for.
TEST_F(CheckFlowTest, ADamagedShardBesideADamagedPackHealsInAPlainCheck) {
  ASSERT_TRUE(check());
  const std::string& id = built_.top.shards[0].id;
  vo::testing::write_file(*index_path(root_.path(), id), "damaged");
  const auto path = pack_path(root_.path(), "more");
  std::string bytes = vo::testing::read_file(path);
  bytes[bytes.size() / 2] ^= 1;
  vo::testing::write_file(path, bytes);
  auto outcome = check();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->repaired, 1u);
  EXPECT_NE(stderr_.find("patch: catalog shard " + id), std::string::npos) << stderr_;
  EXPECT_EQ(vo::testing::read_file(path), served_pack("more"));
  EXPECT_EQ(vo::testing::read_file(*index_path(root_.path(), id)),
            vo::testing::read_file(release_ / "index" / (id + ".json.gz")));
}

// Pack names may hold dots: such a pack is kept by the clean-up like any other.
TEST_F(CheckFlowTest, APackNamedWithADotIsKeptFromOneCheckToTheNext) {
  vo::testing::ReleaseSpec s = spec(1);
  s.packs = {{"base.2", ""}};
  s.groups = {};
  s.shards = {{make_file("index.html", pattern_bytes(3000, 'i'), "base.2")}};
  publish(s);
  ASSERT_TRUE(check());
  server_->clear_log();
  auto again = check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->downloaded, 0u);
  EXPECT_EQ(requests_to("/packs/"), 0u);
  EXPECT_EQ(vo::testing::read_file(pack_path(root_.path(), "base.2")), served_pack("base.2"));
}

// Release 2 repacks "more" with other bytes of the same size. Its stamp was taken for release
// 1's bytes and must not let release 2's manifest accept them: not after an upgrade, not when
// the stamp came from a launcher that recorded no digest, and not after a crash that left
// release 1 installed over release 2's mended bytes.
TEST_F(CheckFlowTest, AStampVouchesOnlyForTheReleaseItWasVerifiedAgainst) {
  auto repack = [] {
    vo::testing::ReleaseSpec s = spec(2);
    s.shards[0][1] = make_file("a.js", pattern_bytes(40000, 'A'), "more");
    return s;
  };
  const std::string release1_more = [&] {
    EXPECT_TRUE(check());
    return served_pack("more");
  }();
  const std::string release1_current = vo::testing::read_file(root_ / "state/current.bin");
  std::map<fs::path, std::string> release1_index;
  for (const auto& e : fs::directory_iterator(root_ / "state/index")) {
    release1_index[e.path().filename()] = vo::testing::read_file(e.path());
  }
  publish(repack());
  ASSERT_EQ(served_pack("more").size(), release1_more.size());
  ASSERT_NE(served_pack("more"), release1_more);

  const struct {
    const char* what;
    std::function<void(CheckFlowTest&)> before;  // after release 1 is installed
  } upgrades[] = {
      {"an upgrade", [](CheckFlowTest&) {}},
      // An older launcher keeps state/packstat.json alone; its stamp names no digest.
      {"a stamp without its digest",
       [](CheckFlowTest& t) { fs::remove(t.root_ / "state/packdigests.json"); }},
  };
  for (const auto& u : upgrades) {
    fs::remove_all(root_.path());
    vo::testing::install_release_files(release_.path(), root_.path());
    vo::testing::write_file(pack_path(root_.path(), "more"), release1_more);
    vo::testing::write_file(root_ / "state/current.bin", release1_current);
    PackStat stat;
    for (const char* name : {"base", "more"}) {
      const auto* info = &built_.top.packs.at(name);
      stat[name] = *verified_stamp(pack_path(root_.path(), name), std::string_view(name) == "more"
                                                                      ? sha256_of(release1_more)
                                                                      : info->sha256);
    }
    fs::remove(pack_path(root_.path(), "hd1"));
    {
      std::lock_guard hold(packstat_lock());
      save_packstat(root_.path(), stat);
    }
    u.before(*this);
    auto outcome = check();
    ASSERT_TRUE(outcome) << u.what << ": " << outcome.error();
    EXPECT_EQ(outcome->manifest.seq, 2u) << u.what;
    EXPECT_EQ(vo::testing::read_file(pack_path(root_.path(), "more")), served_pack("more"))
        << u.what;
    EXPECT_EQ(outcome->repaired, 1u) << u.what;
    // And the stamp it records now holds for release 2.
    server_->clear_log();
    ASSERT_TRUE(check()) << u.what;
    EXPECT_EQ(requests_to("/packs/"), 0u) << u.what;
  }

  // A crash after the mending and before state/current.bin named release 2: the store holds
  // release 2's bytes, stamped for release 2, under release 1's manifest (whose shard files the
  // clean-up had not removed yet). Offline, that is no ready store.
  vo::testing::write_file(root_ / "state/current.bin", release1_current);
  for (const auto& [name, bytes] : release1_index) {
    vo::testing::write_file(root_ / "state/index" / name, bytes);
  }
  stop_server();
  auto offline = check();
  ASSERT_FALSE(offline) << "ready offline with release " << offline->manifest.seq;
  EXPECT_EQ(offline.error(),
            "offline: files are missing or damaged and the patch server is unreachable");
  serve();
  auto online = check();
  ASSERT_TRUE(online) << online.error();
  EXPECT_EQ(online->manifest.seq, 2u);
  EXPECT_EQ(vo::testing::read_file(pack_path(root_.path(), "more")), served_pack("more"));
}

// Release 2 makes "more" longer, with a second record: the repair extends the file with zeros
// and fetches the records by range, so the bytes between them stay zeros and the file does not
// hash to the manifest's digest. Its stamp must say what was verified, the records of release 2:
// the next checks take the pack as it is, and release 3, other bytes at the same size, fetches
// them.
TEST_F(CheckFlowTest, APackMendedInPlaceIsStampedForItsRecordsNeverForADigestItLacks) {
  auto release = [](std::uint64_t seq, char fill) {
    vo::testing::ReleaseSpec s = spec(seq);
    s.shards[0].push_back(make_file("b.js", pattern_bytes(20000, fill), "more"));
    return s;
  };
  const auto path = pack_path(root_.path(), "more");
  auto verified_events = [&] { return events_.payloads_with(R"("phase":"verify")").size(); };
  ASSERT_TRUE(check());
  const std::uint64_t first_size = built_.top.packs.at("more").size;

  publish(release(2, 'b'));
  ASSERT_GT(built_.top.packs.at("more").size, first_size);
  auto grown = check();
  ASSERT_TRUE(grown) << grown.error();
  EXPECT_EQ(grown->downloaded, 0u);
  EXPECT_EQ(grown->repaired, 1u);  // b.js, which lay past the old end
  ASSERT_NE(file_sha256(path).value(), built_.top.packs.at("more").sha256);  // the zeros between
  EXPECT_EQ(vo::testing::false_stamp_claims(root_.path(), built_.top), std::vector<std::string>{});
  const PackStat stat = load_packstat(root_.path());
  EXPECT_TRUE(pack_intact(root_.path(), stat, "more", built_.top));
  EXPECT_FALSE(pack_intact(root_.path(), stat, "more", built_.top.packs.at("more")));  // no digest
  // state/packstat.json keeps the form older launchers read.
  const auto older = parse_packstat(vo::testing::read_file(root_ / "state/packstat.json"));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->at("more").file, stat.at("more").file);

  for (int again = 1; again <= 2; ++again) {
    SCOPED_TRACE(again);
    server_->clear_log();
    const size_t verified = verified_events();
    auto outcome = check();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->downloaded, 0u);
    EXPECT_EQ(outcome->repaired, 0u);
    EXPECT_EQ(requests_to("/packs/"), 0u);
    EXPECT_EQ(verified_events(), verified);  // no record was verified again
  }

  publish(release(3, 'c'));
  ASSERT_EQ(built_.top.packs.at("more").size, fs::file_size(path));
  auto changed = check();
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->repaired, 1u);
  const auto fetched = requests_for("/packs/more.vop");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_TRUE(fetched[0].range);
  auto catalog = load_catalog(root_.path(), built_.top);
  ASSERT_TRUE(catalog) << catalog.error();
  const auto store = open_store(root_.path(), std::move(catalog).value());
  const vopack::Rec* b = store->catalog().get("b.js");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(store->verify_file(*b));  // release 3's bytes
  EXPECT_EQ(vo::testing::false_stamp_claims(root_.path(), built_.top), std::vector<std::string>{});
}

// A seed shard file that is no regular file, or longer than any shard file, is not copied (a
// device would fill the disk, a FIFO would hold the check for ever): the import says so and goes
// on, and the shard comes from the patch server.
TEST_F(CheckFlowTest, ASeedShardThatIsNoPlainFileIsFetchedFromTheServer) {
  const std::string id = built_.top.shards[0].id;
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::string why;  // after the seed file's path
  } cases[] = {
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a file longer than any shard",
       [](const fs::path& p) {
         vo::testing::write_file(p, "");
         fs::resize_file(p, vopack::kMaxShardFileBytes + 1);  // sparse: no disk is used
       },
       vo::format("larger than {} bytes", vopack::kMaxShardFileBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir seed;
    fs::copy(release_.path(), seed.path(), fs::copy_options::recursive);
    const fs::path planted = seed / "index" / (id + ".json.gz");
    fs::remove(planted);
    c.plant(planted);
    fs::remove_all(root_.path());
    server_->clear_log();
    options_ = options_from({{"VO_CONTENT_DIR", seed.path().c_str()}});
    auto outcome = check();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_NE(stderr_.find(vo::format("bundled content ignored: shard {}: {}: {}\n", id,
                                      planted.string(), c.why)),
              std::string::npos)
        << stderr_;
    EXPECT_EQ(requests_to("/index/" + id), 1u);
    EXPECT_EQ(vo::testing::read_file(*index_path(root_.path(), id)),
              vo::testing::read_file(release_ / "index" / (id + ".json.gz")));
    EXPECT_EQ(requests_to("/packs/"), 0u);  // the seed's packs were imported all the same
    EXPECT_EQ(stderr_.find("checking the shards"), std::string::npos) << stderr_;
  }
}

// An install that an older launcher kept (stamps without digests) is hashed once, nothing is
// fetched and nothing is deleted, not even a finished HD pack of a group that is not complete;
// afterwards the digests are known and nothing is hashed again.
TEST_F(CheckFlowTest, AnOlderLaunchersStampsAreHashedOnceAndNothingIsLost) {
  ASSERT_TRUE(check());
  vo::testing::write_file(pack_path(root_.path(), "hd1"), served_pack("hd1"));
  PackStat stat = load_packstat(root_.path());
  stat["hd1"] = *verified_stamp(pack_path(root_.path(), "hd1"), "");
  {
    std::lock_guard hold(packstat_lock());
    save_packstat(root_.path(), stat);
  }
  fs::remove(root_ / "state/packdigests.json");
  const std::string older = vo::testing::read_file(root_ / "state/packstat.json");
  server_->clear_log();
  auto outcome = check();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->downloaded, 0u);
  EXPECT_EQ(outcome->repaired, 0u);
  EXPECT_EQ(requests_to("/packs/"), 0u);
  EXPECT_TRUE(fs::exists(pack_path(root_.path(), "hd1")));
  // The stamps an older launcher reads are the ones it wrote; the digests lie beside them.
  EXPECT_EQ(vo::testing::read_file(root_ / "state/packstat.json"), older);
  const auto digests = parse_packdigests(vo::testing::read_file(root_ / "state/packdigests.json"));
  ASSERT_TRUE(digests);
  for (const char* name : {"base", "more", "hd1"}) {
    EXPECT_EQ(digests->at(name).sha256, built_.top.packs.at(name).sha256) << name;
  }
  EXPECT_EQ(vo::testing::read_file(root_ / "state/groups.json"), R"(["g1"])");
}

// The catalog is built from the shards the check decoded when it fetched them: once the packs
// start to download, the shard files on disk are damaged, and a build that read them again would
// fail, log its shard check and fetch them once more.
TEST_F(CheckFlowTest, TheCatalogTakesTheShardsTheCheckDecodedInsteadOfReadingThemAgain) {
  auto ctx = context();
  bool damaged = false;
  ctx.emit = [&, log = events_.sink()](std::string_view name, const std::string& payload) {
    if (!damaged && payload.find(R"("phase":"download")") != std::string::npos) {
      for (const auto& shard : built_.top.shards) {
        vo::testing::write_file(*index_path(root_.path(), shard.id), "damaged");
      }
      damaged = true;
    }
    log(name, payload);
  };
  ::testing::internal::CaptureStderr();
  auto outcome = check_flow(ctx, /*repair=*/false);
  stderr_ = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(damaged);
  EXPECT_EQ(outcome->catalog.recs.size(), 3u);
  EXPECT_EQ(requests_to("/index/"), built_.top.shards.size());
  EXPECT_EQ(stderr_.find("checking the shards"), std::string::npos) << stderr_;
}

// A check that repairs builds one catalog, for its repair and its end: once the repair has built
// it and verified the packs, the shard files on disk are damaged, and a second build would fail,
// log its shard check and fetch them again. Both ways a check repairs: a pack damaged on disk, and
// a check asked to repair.
TEST_F(CheckFlowTest, ACheckThatRepairsBuildsItsCatalogOnce) {
  const struct {
    const char* what;
    bool repair;
    bool damage_pack;
    std::uint64_t repaired;
  } cases[] = {
      {"a damaged pack", false, true, 1},
      {"a check asked to repair", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_.path() / "state");
    fs::remove_all(root_.path() / "packs");
    ASSERT_TRUE(check()) << stderr_;
    if (c.damage_pack) {
      std::string bytes = local_pack("base");
      bytes[load_catalog(root_.path(), built_.top)->get("index.html")->offset] ^= 0x40;
      vo::testing::write_file(pack_path(root_.path(), "base"), bytes);
    }
    server_->clear_log();
    auto ctx = context();
    bool damaged = false;
    ctx.emit = [&, log = events_.sink()](std::string_view name, const std::string& payload) {
      // The repair's last "verify" event: its catalog is built and every record checked.
      if (!damaged && payload.find(R"("phase":"verify")") != std::string::npos &&
          payload.find(R"("speed":0.0)") != std::string::npos) {
        for (const auto& shard : built_.top.shards) {
          vo::testing::write_file(*index_path(root_.path(), shard.id), "damaged");
        }
        damaged = true;
      }
      log(name, payload);
    };
    ::testing::internal::CaptureStderr();
    auto outcome = check_flow(ctx, c.repair);
    stderr_ = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(damaged);
    EXPECT_EQ(outcome->repaired, c.repaired);
    EXPECT_EQ(outcome->catalog.recs.size(), 3u);
    EXPECT_TRUE(local_pack("base") == served_pack("base"));
    EXPECT_EQ(requests_to("/index/"), 0u);
    EXPECT_EQ(stderr_.find("checking the shards"), std::string::npos) << stderr_;
  }
}

}  // namespace
}  // namespace vo
