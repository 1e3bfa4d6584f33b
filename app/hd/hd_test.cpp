#include "app/hd/hd.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "app/patcher/check_context.h"
#include "app/store/pack_stamps.h"
#include "app/store/store.h"
#include "app/store/store_layout.h"
#include "base/text.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using vo::testing::ReleaseSpec;
using vo::testing::ServedRequest;
using vo::testing::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr milliseconds kSlice{300};  // the downloader's idle and back-off sleeps

// Simulated time for a downloader run on the test thread: the clock moves only by sleeps, each
// sleep is recorded and may run a hook that plays the user or a check. A run stuck for a day of
// simulated time ends: the sleep throws, which ends the thread.
class SimTime {
 public:
  SimTime() {
    seams_.now = [this] {
      if (on_now) on_now();
      return now_;
    };
    seams_.sleep = [this](milliseconds d) {
      sleeps.push_back(d);
      now_ += d;
      if (now_.time_since_epoch() > std::chrono::hours(24)) {
        throw std::runtime_error("simulated time ran out");
      }
      if (on_sleep) on_sleep(d);
    };
    seams_.free_space = [this](const fs::path&) { return free; };
  }
  const Seams* seams() const { return &seams_; }
  double seconds() const { return seconds_between({}, now_); }

  std::vector<milliseconds> sleeps;
  std::function<void(milliseconds)> on_sleep;
  std::function<void()> on_now;
  std::optional<std::uint64_t> free;  // none: the query fails

 private:
  Seams::Clock::time_point now_{};
  Seams seams_;
};

struct PackSpec {
  std::string name;
  std::string group;  // "" for base content
  std::size_t bytes = 2000;
};

ReleaseSpec release_spec(const std::vector<PackSpec>& packs, std::vector<std::string> groups,
                         std::map<std::string, std::vector<std::string>> maps = {}) {
  ReleaseSpec spec;
  spec.gap = 0;  // a pack is exactly its one file
  spec.groups = std::move(groups);
  spec.maps = std::move(maps);
  spec.shards.emplace_back();
  for (const auto& p : packs) {
    spec.packs.push_back({p.name, p.group});
    vo::testing::ReleaseFile f;
    f.name = "hd/" + p.name;
    f.content = std::string(p.bytes, static_cast<char>('a' + p.name.size()));
    f.pack = p.name;
    spec.shards.back().push_back(std::move(f));
  }
  return spec;
}

// A client with the stall limit `stall_limit`.
net::ClientOptions stalling_after(milliseconds stall_limit) {
  net::ClientOptions options;
  options.stall_limit = stall_limit;
  return options;
}

// One event as the test saw it.
struct Seen {
  json payload;
  double time = 0;  // simulated seconds
};

// A release on a fake patch server and a content store of it without pack files, and a
// downloader that runs on the test thread with simulated time. The HTTP client's stall limit runs
// on the system's clock: the usual one, or a shorter one for a test that waits one out (still
// seconds: on a loaded machine the server may fall silent for a moment).
class HdRun {
 public:
  explicit HdRun(const ReleaseSpec& spec, milliseconds stall_limit = net::kStallLimit)
      : built_(vo::testing::build_release(spec, release_.path())),
        server_(release_.path()),
        client_(net::HttpClient::create(stalling_after(stall_limit)).value()),
        hd_(std::make_shared<Hd>(0)) {
    fs::create_directories(root_ / "packs");
    fs::create_directories(root_ / "state");
    fs::copy(release_ / "index", root_ / "state" / "index", fs::copy_options::recursive);
  }

  std::shared_ptr<Store> open() {
    auto catalog = load_catalog(root_.path(), built_.top);
    if (!catalog) throw std::runtime_error(catalog.error());
    return open_store(root_.path(), std::move(catalog).value());
  }

  HdContext context() {
    EmitEvent emit = [this](std::string_view name, const std::string& payload) {
      EXPECT_EQ(name, "hd");
      events.push_back({json::parse(payload), time.seconds()});
      if (on_event) on_event(events.back().payload);
    };
    return HdContext{emit, client_, hd_, time.seams(), stop_};
  }

  // A context on the system's clock and sleep, for a downloader on a thread of its own; its
  // events are dropped.
  HdContext real_time_context() { return HdContext{nullptr, client_, hd_, &system_seams(), stop_}; }

  // Runs the downloader on a fresh store until it ends; returns what it wrote to standard error.
  std::string run() {
    hd_->target = Hd::Target{open(), server_.base_url()};
    hd_->running = true;
    ::testing::internal::CaptureStderr();
    hd_thread(context());
    return ::testing::internal::GetCapturedStderr();
  }

  std::string served(const std::string& name) const {
    return vo::testing::read_file(release_ / "packs" / (name + ".vop"));
  }
  std::uint64_t size(const std::string& name) const { return built_.top.packs.at(name).size; }
  // The stamp of an installed pack as verified against its manifest digest.
  PackStamp stamp(const std::string& name) const {
    return verified_stamp(installed(name), built_.top.packs.at(name).sha256).value();
  }
  fs::path part(const std::string& name) const { return root_ / "packs" / (name + ".part"); }
  fs::path installed(const std::string& name) const { return pack_path(root_.path(), name); }
  std::uint64_t length(const fs::path& path) const {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
  }
  std::vector<ServedRequest> pack_requests() const {
    std::vector<ServedRequest> out;
    for (auto& r : server_.log()) {
      if (r.path.starts_with("/packs/")) out.push_back(r);
    }
    return out;
  }
  std::vector<Seen> errors() const {
    std::vector<Seen> out;
    for (const auto& e : events) {
      if (!e.payload["error"].get<std::string>().empty()) out.push_back(e);
    }
    return out;
  }

  Hd& hd() { return *hd_; }
  const std::shared_ptr<Hd>& hd_handle() const { return hd_; }
  // The application's stop signal the downloader is handed.
  StopSignal& stop() { return stop_; }
  const fs::path& root() const { return root_.path(); }
  vo::testing::FakePatchServer& server() { return server_; }

  SimTime time;
  std::vector<Seen> events;
  std::function<void(const json&)> on_event;

 private:
  TempDir release_, root_;
  vo::testing::BuiltRelease built_;
  vo::testing::FakePatchServer server_;
  net::HttpClient client_;
  std::shared_ptr<Hd> hd_;
  StopSignal stop_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HdProgressTest, JsonKeepsKeyOrderFloatsAndNulls) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    HdProgress progress;
    std::string json;
  } cases[] = {
      {{1048576, 5000000, 250000.0, 3, 1, "g2", false, false, ""},
       R"({"done":1048576,"total":5000000,"speed":250000.0,"groups":3,"complete":1,)"
       R"("group":"g2","paused":false,"finished":false,"error":""})"},
      {{0, 0, std::nan(""), 2, 2, "a\"b\n", true, true, "pack x: HTTP 404"},
       R"({"done":0,"total":0,"speed":null,"groups":2,"complete":2,"group":"a\"b\n",)"
       R"("paused":true,"finished":true,"error":"pack x: HTTP 404"})"},
      {{7, 8, inf, 0, 0, "", false, true, ""},
       R"({"done":7,"total":8,"speed":null,"groups":0,"complete":0,"group":"",)"
       R"("paused":false,"finished":true,"error":""})"},
      {{7, 8, 1.5, 0, 0, "", false, true, ""},
       R"({"done":7,"total":8,"speed":1.5,"groups":0,"complete":0,"group":"",)"
       R"("paused":false,"finished":true,"error":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.progress), c.json);
}

TEST(ChoosePackTest, PartialFileThenWantedMapThenFirst) {
  vopack::Top top;
  // "dup" is listed twice: the catalog puts its packs at the later position, 6.
  top.groups = {"g0", "g1", "g2", "g3", "dup", "g5", "dup"};
  top.maps = {{"m3", {"g3"}},
              {"unknown", {"zz"}},
              {"two", {"zz", "g2", "g1"}},
              {"dup", {"dup"}},
              {"empty", {}}};
  const std::vector<MissingPack> candidates = {
      {0, "a", 1}, {1, "b", 1}, {2, "c", 1}, {3, "d", 1}, {6, "e", 1}};
  const struct {
    std::optional<std::string> map;
    std::vector<std::string> parts;
    std::optional<std::size_t> chosen;
  } cases[] = {
      {std::nullopt, {}, 0},
      {"m3", {}, 3},
      {"absent", {}, 0},   // not in the manifest's maps
      {"unknown", {}, 0},  // lists no known group
      {"empty", {}, 0},
      {"two", {}, 1},  // the first candidate in a listed group, not the map's first group
      {"dup", {}, 4},
      {"m3", {"c"}, 2},  // a partial download comes first
      {std::nullopt, {"e", "c"}, 2},
  };
  const auto catalog =
      vopack::Catalog::load(std::move(top), [](std::string_view) { return fs::path(); }).value();
  for (const auto& c : cases) {
    auto has_part = [&](const MissingPack& p) {
      return std::find(c.parts.begin(), c.parts.end(), p.name) != c.parts.end();
    };
    EXPECT_EQ(choose_pack(candidates, catalog, c.map, has_part), c.chosen) << c.map.value_or("-");
  }
  EXPECT_EQ(choose_pack({}, catalog, "m3", [](const MissingPack&) { return true; }), std::nullopt);
}

TEST(HdRoomTest, KeepsAFloorAboveTheRestOfThePack) {
  const struct {
    std::optional<std::uint64_t> available;
    std::uint64_t size, have;
    bool room;
  } cases[] = {
      {std::nullopt, 1ull << 40, 0, true},  // a failed query is ignored
      {300 * kMiB, 100 * kMiB, 0, false},
      {356 * kMiB, 100 * kMiB, 0, true},
      {356 * kMiB - 1, 100 * kMiB, 0, false},
      {300 * kMiB, 100 * kMiB, 60 * kMiB, true},
      {256 * kMiB, 100, 100, true},
      {256 * kMiB, 100, 500, true},  // a partial file longer than the pack needs nothing
      {256 * kMiB - 1, 100, 100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hd_has_room(c.available, c.size, c.have), c.room)
        << c.available.value_or(0) << " " << c.size << " " << c.have;
  }
}

TEST(HdDownloadTest, PartialPackFirstThenTheWantedMapThenTheRest) {
  HdRun s(release_spec({{"p0", "g0"}, {"p1", "g1"}, {"p2", "g2"}, {"p3", "g3"}, {"b", ""}},
                       {"g0", "g1", "g2", "g3"}, {{"m", {"g3"}}}));
  vo::testing::write_file(s.part("p2"), s.served("p2").substr(0, 1000));
  s.hd().wanted_map = "m";
  (void)s.run();

  const auto requests = s.pack_requests();
  ASSERT_EQ(requests.size(), 4u);
  const char* order[] = {"/packs/p2.vop", "/packs/p3.vop", "/packs/p0.vop", "/packs/p1.vop"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(requests[i].path, order[i]);
  EXPECT_EQ(requests[0].range, "bytes=1000-");
  EXPECT_EQ(requests[0].status, 206);
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(requests[i].range);

  const PackStat stat = load_packstat(s.root());
  for (const char* name : {"p0", "p1", "p2", "p3"}) {
    EXPECT_EQ(vo::testing::read_file(s.installed(name)), s.served(name)) << name;
    EXPECT_EQ(stat.at(name), s.stamp(name)) << name;
    EXPECT_FALSE(fs::exists(s.part(name))) << name;
  }
  EXPECT_FALSE(stat.contains("b"));
  EXPECT_TRUE(s.time.sleeps.empty());
  EXPECT_FALSE(s.hd().running);
}

TEST(HdDownloadTest, AGroupIsReportedCompleteOnceAndRecorded) {
  HdRun s(release_spec({{"a1", "g1", 1000}, {"a2", "g1", 2000}, {"b1", "g2", 4000}, {"x", ""}},
                       {"g1", "g2"}));
  {
    std::lock_guard hold(packstat_lock());
    save_packstat(s.root(), {{"other", {{1, 2}, "d"}}});
  }
  const fs::path groups_file = s.root() / "state" / "groups.json";
  std::vector<std::string> groups_seen;  // state/groups.json at each event
  s.on_event = [&](const json&) {
    groups_seen.push_back(fs::exists(groups_file) ? vo::testing::read_file(groups_file) : "-");
  };
  const std::string err = s.run();

  EXPECT_EQ(err, "hd: group g1 complete\nhd: group g2 complete\n");
  auto payload = [](std::uint64_t done, std::uint64_t complete, const char* group, bool finished) {
    return vo::format(
        R"({"done":{},"total":7000,"speed":0.0,"groups":2,"complete":{},"group":"{}",)"
        R"("paused":false,"finished":{},"error":""})",
        done, complete, group, finished ? "true" : "false");
  };
  const std::vector<std::string> expected = {
      payload(1000, 0, "g1", false), payload(3000, 1, "g1", false), payload(7000, 2, "g2", true),
      payload(7000, 2, "", true)};
  ASSERT_EQ(s.events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(s.events[i].payload, json::parse(expected[i])) << i;
  }
  EXPECT_EQ(groups_seen,
            (std::vector<std::string>{"-", R"(["g1"])", R"(["g1","g2"])", R"(["g1","g2"])"}));
  const PackStat stat = load_packstat(s.root());
  EXPECT_EQ(stat.size(), 4u);
  EXPECT_EQ(stat.at("other"), (PackStamp{{1, 2}, "d"}));
}

TEST(HdDownloadTest, BacksOffFiveTenTwentyAndResetsAfterAnInstall) {
  HdRun s(release_spec({{"p0", "g0"}, {"p1", "g1"}}, {"g0", "g1"}));
  s.time.free = s.size("p0") + 256 * kMiB - 1;  // one byte short
  s.on_event = [&](const json& e) {
    if (s.errors().size() == 2 && !e["error"].get<std::string>().empty()) s.time.free.reset();
  };
  s.server().set_rule("/packs/p0.vop", R"({"status": 503, "count": 1})");
  s.server().set_rule("/packs/p1.vop", R"({"status": 404, "count": 1})");
  const std::string err = s.run();

  const auto errors = s.errors();
  const std::string texts[] = {"disk: full (background download of p0 waits for space)",
                               "disk: full (background download of p0 waits for space)",
                               "pack p0: HTTP 503", "pack p1: HTTP 404"};
  ASSERT_EQ(errors.size(), 4u);
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(errors[i].payload["error"], texts[i]);
    EXPECT_EQ(errors[i].payload["group"], i < 3 ? "g0" : "g1");
    EXPECT_EQ(errors[i].payload["done"], i < 3 ? 0 : s.size("p0"));
    at = err.find("hd: " + texts[i] + "\n", at);
    EXPECT_NE(at, std::string::npos) << texts[i] << " in " << err;
    ++at;
  }
  // Requests take no simulated time: the gaps are the waits, in slices of 300 ms.
  const double waits[] = {5, 10, 20};
  for (size_t i = 0; i < 3; ++i) {
    const double gap = errors[i + 1].time - errors[i].time;
    EXPECT_GE(gap, waits[i]) << i;
    EXPECT_LT(gap, waits[i] + 0.3) << i;
  }
  const double last_wait = s.events.back().time - errors[3].time;  // after p0 was installed
  EXPECT_GE(last_wait, 5);
  EXPECT_LT(last_wait, 5.3);
  for (auto d : s.time.sleeps) EXPECT_EQ(d, milliseconds(300));
  EXPECT_EQ(vo::testing::read_file(s.installed("p1")), s.served("p1"));
}

TEST(HdDownloadTest, FailedTransfersLeaveWhatTheRetryNeeds) {
  const std::string overlong =
      R"({"status": 206, "count": 1, "body": ")" + std::string(60'000, 'q') + R"("})";
  const struct {
    std::string rule;
    std::string error;         // exact, or a prefix when it ends in "*"
    std::uint64_t part_after;  // length of the partial file at the failure
    std::optional<std::string> retry_range;
  } cases[] = {
      {R"({"flip": [100], "count": 1})", "pack a: hash mismatch (deleted, will retry)", 0,
       std::nullopt},
      // More than the pack holds: stopped at once, never more than the pack on disk.
      {overlong, "pack a: hash mismatch (deleted, will retry)", 0, std::nullopt},
      {R"({"status": 404, "count": 1})", "pack a: HTTP 404", 0, std::nullopt},
      {R"({"drop_after": 20000, "count": 1})", "pack a: *", 20000, "bytes=20000-"},
      // A body that stops coming without an end is retried like one that broke off.
      {R"({"stall_after": 20000, "count": 1})", "pack a: transfer stalled: no data for 2 s", 20000,
       "bytes=20000-"},
  };
  HdRun s(release_spec({{"a", "g", 50'000}}, {"g"}), milliseconds(2000));
  s.hd().rate = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.substr(0, 60));
    fs::remove(s.installed("a"));
    fs::remove(s.root() / "state" / "packstat.json");
    s.events.clear();
    s.server().clear_rules();
    s.server().clear_log();
    s.server().set_rule("/packs/a.vop", c.rule);
    std::vector<std::uint64_t> part_at_error;
    s.on_event = [&](const json& e) {
      if (!e["error"].get<std::string>().empty()) part_at_error.push_back(s.length(s.part("a")));
    };
    // The rate limit sleeps after every piece: a look at how far the partial file has grown.
    std::uint64_t longest_part = 0;
    s.time.on_sleep = [&](milliseconds d) {
      if (d < kSlice) longest_part = std::max(longest_part, s.length(s.part("a")));
    };
    const std::string err = s.run();

    const auto errors = s.errors();
    ASSERT_EQ(errors.size(), 1u);
    const std::string error = errors[0].payload["error"];
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << error;
      EXPECT_FALSE(contains(error, "HTTP") || contains(error, "hash")) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(contains(err, "hd: " + error + "\n")) << err;
    EXPECT_EQ(part_at_error, (std::vector<std::uint64_t>{c.part_after}));
    EXPECT_LE(longest_part, s.size("a"));
    const auto requests = s.pack_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, c.retry_range);
    EXPECT_EQ(vo::testing::read_file(s.installed("a")), s.served("a"));
  }
}

TEST(HdDownloadTest, PartialFilesTooLongCompleteOrRangeIgnored) {
  HdRun s(release_spec({{"l", "g"}, {"x", "g"}, {"r", "g"}}, {"g"}));
  vo::testing::write_file(s.part("l"), s.served("l") + "extra");  // longer: deleted
  vo::testing::write_file(s.part("x"), s.served("x"));            // complete: no request
  vo::testing::write_file(s.part("r"), s.served("r").substr(0, 700));
  s.server().set_rule("/packs/r.vop", R"({"ignore_range": true})");
  (void)s.run();

  const auto requests = s.pack_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/packs/l.vop");
  EXPECT_FALSE(requests[0].range);
  EXPECT_EQ(requests[1].path, "/packs/r.vop");
  EXPECT_EQ(requests[1].range, "bytes=700-");
  EXPECT_EQ(requests[1].status, 200);  // rewritten from the start
  for (const char* name : {"l", "x", "r"}) {
    EXPECT_EQ(vo::testing::read_file(s.installed(name)), s.served(name)) << name;
  }
  EXPECT_TRUE(s.errors().empty());
}

TEST(HdDownloadTest, PauseStopsAfterThePieceInHandAndResumesWithARange) {
  HdRun s(release_spec({{"a", "g", 3'000'000}}, {"g"}));
  s.hd().rate = 1'000'000;
  std::uint64_t part_at_pause = 0;
  int idle_sleeps = 0;
  s.on_event = [&](const json& e) {
    if (e["speed"].get<double>() > 0 && s.events.size() == 1) s.hd().paused = true;
    if (e["paused"].get<bool>()) part_at_pause = s.length(s.part("a"));
  };
  s.time.on_sleep = [&](milliseconds) {
    if (s.hd().paused && ++idle_sleeps == 3) s.hd().paused = false;
  };
  (void)s.run();

  ASSERT_GE(s.events.size(), 3u);
  const json& first = s.events[0].payload;
  const json& paused = s.events[1].payload;
  EXPECT_FALSE(first["paused"].get<bool>());
  EXPECT_TRUE(paused["paused"].get<bool>());
  EXPECT_EQ(paused["speed"].get<double>(), 0.0);
  EXPECT_EQ(paused["done"], first["done"]);  // nothing more was read after the pause
  EXPECT_GT(part_at_pause, 0u);
  EXPECT_EQ(paused["done"].get<std::uint64_t>(), part_at_pause);
  EXPECT_EQ(idle_sleeps, 3);

  const auto requests = s.pack_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].range);
  EXPECT_EQ(requests[1].range, vo::format("bytes={}-", part_at_pause));
  EXPECT_EQ(requests[1].status, 206);
  EXPECT_EQ(vo::testing::read_file(s.installed("a")), s.served("a"));
  EXPECT_TRUE(s.errors().empty());
}

TEST(HdDownloadTest, APauseBeforeTheFirstReadReadsNothing) {
  HdRun s(release_spec({{"a", "g", 200'000}}, {"g"}));
  bool armed = true;
  // The first reading of the clock is the one right after the reply's head arrived.
  s.time.on_now = [&] {
    if (armed) s.hd().paused = true;
    armed = false;
  };
  s.time.on_sleep = [&](milliseconds) { s.hd().paused = false; };
  std::optional<std::uint64_t> part_at_pause;
  s.on_event = [&](const json& e) {
    if (e["paused"].get<bool>()) part_at_pause = s.length(s.part("a"));
  };
  (void)s.run();

  ASSERT_GE(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].payload["done"], 0);
  EXPECT_TRUE(s.events[0].payload["paused"].get<bool>());
  EXPECT_EQ(part_at_pause, 0u);
  const auto requests = s.pack_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].range);  // an empty partial file is picked first and fetched whole
  EXPECT_EQ(vo::testing::read_file(s.installed("a")), s.served("a"));
}

TEST(HdDownloadTest, InPassCoversTheTransferAndIsDownWhileStopped) {
  HdRun s(release_spec({{"a", "g", 3'000'000}}, {"g"}));
  s.hd().rate = 1'000'000;
  std::vector<bool> in_pass;  // at each sleep
  int idle = 0;
  s.time.on_sleep = [&](milliseconds) {
    in_pass.push_back(s.hd().in_pass);
    if (in_pass.size() == 1) s.hd().stop = true;  // a move begins during the transfer
    if (s.hd().stop && in_pass.size() > 1 && ++idle == 3) s.hd().stop = false;
  };
  (void)s.run();

  ASSERT_GE(in_pass.size(), 5u);
  EXPECT_TRUE(in_pass[0]);  // the rate limit's sleep, inside the transfer
  EXPECT_EQ(std::vector<bool>(in_pass.begin() + 1, in_pass.begin() + 4),
            std::vector<bool>(3, false));  // idling
  EXPECT_TRUE(in_pass[4]);                 // the transfer resumed
  EXPECT_FALSE(s.hd().in_pass);
  EXPECT_EQ(vo::testing::read_file(s.installed("a")), s.served("a"));

  // A pass that would begin after the stop does not begin.
  Hd hd(0);
  hd.stop = true;
  const Hd::PassScope refused(hd);
  EXPECT_FALSE(refused.entered());
  EXPECT_FALSE(hd.in_pass);
}

TEST(HdDownloadTest, StopEndsABackOffWithinOneSlice) {
  HdRun s(release_spec({{"a", "g"}}, {"g"}));
  s.server().set_rule("/packs/a.vop", R"({"status": 503, "count": 2})");
  int slices = -1;  // counted from the first failure
  s.on_event = [&](const json& e) {
    if (slices < 0 && !e["error"].get<std::string>().empty()) slices = 0;
  };
  s.time.on_sleep = [&](milliseconds) {
    if (slices < 0) return;
    ++slices;
    if (slices == 3) s.hd().stop = true;   // a check begins
    if (slices == 4) s.hd().stop = false;  // ... and ends
  };
  (void)s.run();

  const auto errors = s.errors();
  ASSERT_EQ(errors.size(), 2u);
  // Stop came 0.9 s into the wait of 5 s: one more slice of idling, then the next pass.
  EXPECT_NEAR(errors[1].time - errors[0].time, 1.2, 1e-9);
  // The back-off itself was kept: the next wait is 10 s.
  const double wait = s.events.back().time - errors[1].time;
  EXPECT_GE(wait, 10);
  EXPECT_LT(wait, 10.3);
  EXPECT_EQ(vo::testing::read_file(s.installed("a")), s.served("a"));
}

TEST(HdDownloadTest, RateLimitKeepsTheTransferWithinFivePercent) {
  HdRun s(release_spec({{"a", "g", 5'000'000}}, {"g"}));
  for (const std::uint64_t rate : {1'000'000ull, 0ull, 1000ull}) {
    SCOPED_TRACE(rate);
    fs::remove(s.installed("a"));
    fs::remove(s.root() / "state" / "packstat.json");
    s.events.clear();
    s.time.sleeps.clear();
    const double start = s.time.seconds();
    s.hd().rate = rate;
    (void)s.run();
    ASSERT_EQ(vo::testing::read_file(s.installed("a")), s.served("a"));
    const double took = s.time.seconds() - start;
    if (rate == 0) {
      EXPECT_TRUE(s.time.sleeps.empty());
      EXPECT_EQ(took, 0);
    } else if (rate == 1000) {
      // A rate far below one piece a second still holds: the transfer waits out its allowance
      // (5,000 s for 5 MB), in sleeps of at most 1 s, so that changes of the rate and the flags
      // are still seen about once a second.
      ASSERT_FALSE(s.time.sleeps.empty());
      for (auto d : s.time.sleeps) EXPECT_LE(d, milliseconds(1000));
      EXPECT_GE(took, 4750);
      EXPECT_LE(took, 5250);
    } else {
      EXPECT_GE(took, 4.75);
      EXPECT_LE(took, 5.25);
      for (auto d : s.time.sleeps) EXPECT_LE(d, milliseconds(1000));
      int transfer_events = 0;
      for (const auto& e : s.events) {
        const double speed = e.payload["speed"].get<double>();
        if (speed == 0) continue;
        ++transfer_events;
        const double elapsed = e.time - start;
        EXPECT_NEAR(e.payload["done"].get<double>() / elapsed, 1e6, 5e4) << elapsed;
        EXPECT_NEAR(speed, 1e6, 5e4) << elapsed;
      }
      // One event per 500 ms of a transfer of 5 s.
      EXPECT_GE(transfer_events, 8);
      EXPECT_LE(transfer_events, 10);
    }
  }
}

// The rate limit holds what crosses the network, not only what is written: the server can get no
// further ahead of the limit than one receive buffer, so a whole pack takes the time the limit
// gives it, and a stop throws away at most that buffer. In real time, some 13 s.
TEST(HdDownloadTest, ARateLimitHoldsWhatTheServerSends) {
  constexpr std::uint64_t kRate = 500'000;
  const std::uint64_t buffer = net::receive_window_for(kRate);
  HdRun s(release_spec({{"a", "g", 5'000'000}, {"b", "g", 2'000'000}}, {"g"}));
  // The server's own socket holds little: what it counts as sent is what this side took in.
  s.server().set_rule("/packs/*", R"({"send_buffer": 16384})");
  s.hd().rate = kRate;
  s.hd().target = Hd::Target{s.open(), s.server().base_url()};
  s.hd().running = true;
  std::thread downloader([ctx = s.real_time_context()] { hd_thread(ctx); });
  const auto end_downloader = [&] {
    s.stop().raise();
    downloader.join();
  };
  // Waits for `done` in slices of 50 ms; false after 120 s, however loaded the machine.
  const auto wait_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
  };

  // "a" whole, then "b" until a stop: a check begins when 600 kB of it are on disk.
  const bool stopped = wait_until([&] { return s.length(s.part("b")) >= 600'000; });
  s.hd().stop = true;
  const bool idle = wait_until([&] { return !s.hd().in_pass.load(); });
  end_downloader();
  ASSERT_TRUE(stopped && idle);

  const auto requests = s.pack_requests();
  ASSERT_EQ(requests.size(), 2u);
  const ServedRequest& a = requests[0];
  EXPECT_EQ(a.path, "/packs/a.vop");
  EXPECT_EQ(a.sent, 5'000'000u);
  EXPECT_EQ(vo::testing::read_file(s.installed("a")), s.served("a"));
  // 5 MB at 0.5 MB/s: 10 s, less what one buffer lets the server send ahead.
  EXPECT_GE(a.duration, 9.0);
  EXPECT_LT(a.duration, 100.0);
  std::cout << "5 MB at 0.5 MB/s sent in " << a.duration << " s\n";

  const ServedRequest& b = requests[1];
  EXPECT_EQ(b.path, "/packs/b.vop");
  const std::uint64_t kept = s.length(s.part("b"));
  ASSERT_GE(b.sent, kept);
  EXPECT_LE(b.sent - kept, buffer) << b.sent << " bytes sent, " << kept << " kept";
  std::cout << "a stop threw away " << b.sent - kept << " bytes (the buffer: " << buffer << ")\n";
}

// The transfer gathers what arrives before it writes it; an event still counts only what the
// partial file holds when it is sent, every time.
TEST(HdDownloadTest, EveryEventCountsWhatIsOnDisk) {
  HdRun s(release_spec({{"a", "g", 3'000'000}}, {"g"}));
  s.hd().rate = 1'000'000;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> done_and_on_disk;
  s.on_event = [&](const json& e) {
    if (e["speed"].get<double>() == 0 || !e["error"].get<std::string>().empty()) return;
    done_and_on_disk.emplace_back(e["done"].get<std::uint64_t>(), s.length(s.part("a")));
  };
  (void)s.run();
  ASSERT_EQ(vo::testing::read_file(s.installed("a")), s.served("a"));
  ASSERT_GE(done_and_on_disk.size(), 4u);  // one per 500 ms of a transfer of 3 s
  for (const auto& [done, on_disk] : done_and_on_disk) EXPECT_EQ(done, on_disk);
}

TEST(HdDownloadTest, NothingToFetchSendsOneEventAndEnds) {
  const struct {
    std::vector<PackSpec> packs;
    std::vector<std::string> groups;
    std::string payload;
  } cases[] = {
      {{{"base", ""}},
       {},
       R"({"done":0,"total":0,"speed":0.0,"groups":0,"complete":0,"group":"","paused":false,)"
       R"("finished":true,"error":""})"},
      {{{"base", ""}, {"a", "g", 1234}},
       {"g"},
       R"({"done":1234,"total":1234,"speed":0.0,"groups":1,"complete":1,"group":"",)"
       R"("paused":false,"finished":true,"error":""})"},
  };
  for (const auto& c : cases) {
    HdRun s(release_spec(c.packs, c.groups));
    PackStat stat;
    for (const auto& p : c.packs) {
      if (p.group.empty()) continue;
      vo::testing::write_file(s.installed(p.name), s.served(p.name));
      stat[p.name] = s.stamp(p.name);
    }
    save_packstat(s.root(), stat);
    (void)s.run();
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].payload, json::parse(c.payload));
    EXPECT_TRUE(s.pack_requests().empty());
    EXPECT_FALSE(s.hd().running);
  }
}

TEST(HdDownloadTest, AnExceptionEndsTheThreadAndAllowsANewOne) {
  HdRun s(release_spec({{"a", "g"}}, {"g"}));
  s.hd().paused = true;
  s.time.on_sleep = [](milliseconds) { throw std::runtime_error("clock broke"); };
  const std::string err = s.run();
  EXPECT_EQ(err, "hd: internal error: clock broke\n");
  EXPECT_FALSE(s.hd().running);
  EXPECT_EQ(hd::threads_alive(), 0u);

  // A later spawn starts a downloader again, which finishes the work.
  s.hd().paused = false;
  s.time.on_sleep = nullptr;
  const std::shared_ptr<Hd>& hd = s.hd_handle();
  const HdContext ctx = s.context();
  ::testing::internal::CaptureStderr();
  hd::spawn(hd, s.open(), s.server().base_url(), ctx.emit, ctx.client, ctx.stop, start_detached,
            ctx.seams);
  (void)vo::testing::eventually([&] { return !hd->running; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "hd: group g complete\n");
  ASSERT_FALSE(hd->running);
  EXPECT_EQ(vo::testing::read_file(s.installed("a")), s.served("a"));
}

// Thread creation fails when no address space is left for a new stack: the flag is left cleared
// so that the next spawn can try again. Runs in a fresh process (no cached thread stacks).
TEST(HdSpawnTest, AFailedThreadStartLeavesRunningCleared) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    auto hd = std::make_shared<Hd>(0);
    auto client = net::HttpClient::create().value();
    const StopSignal stop;
    std::string what;
    {
      std::ifstream status("/proc/self/status");
      std::string line;
      std::uint64_t vm_kib = 0;
      while (std::getline(status, line)) {
        if (line.starts_with("VmSize:")) vm_kib = std::stoull(line.substr(7));
      }
      rlimit old{};
      ::getrlimit(RLIMIT_AS, &old);
      rlimit tight = old;
      tight.rlim_cur = (vm_kib + 2048) * 1024;  // 2 MiB more: no room for an 8 MiB stack
      ::setrlimit(RLIMIT_AS, &tight);
      try {
        hd::spawn(hd, nullptr, "http://127.0.0.1:9", nullptr, client, stop, start_detached);
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
      ::setrlimit(RLIMIT_AS, &old);
    }
    if (what != "failed to spawn thread" || hd->running) _exit(1);
    hd::spawn(hd, nullptr, "http://127.0.0.1:9", nullptr, client, stop,
              start_detached);  // room again: it starts
    _exit(vo::testing::eventually([&] { return !hd->running; }) ? 0 : 2);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
#endif
}

// A store with one grouped pack that is already intact (nothing to fetch), whose `total` tells
// it apart from every other.
std::shared_ptr<Store> marked_store(const fs::path& root, std::uint64_t total) {
  vopack::Top top;
  top.format = 3;
  top.groups = {"g"};
  top.packs["a"] = vopack::PackInfo{total, std::string(64, '0'), "g"};
  auto catalog = vopack::Catalog::load(std::move(top), [](std::string_view) { return fs::path(); });
  auto store =
      std::make_shared<Store>(root, std::move(catalog).value(), std::vector<std::uint8_t>{1});
  store->refresh_groups();
  return store;
}

// Checks hand over stores while the downloader thread ends. Each round hands over two stores,
// the second after a random pause of up to 100 us, so that over the rounds it meets the thread in
// every phase of its last pass; then it waits for the thread to end. There is never more than one
// thread, and the last pass of every round is always on the store handed over last.
TEST(HdConcurrentTest, SpawnAndEndRacesKeepOneThreadThatSeesTheLastStore) {
  TempDir root;
  auto hd = std::make_shared<Hd>(0);
  auto client = net::HttpClient::create().value();
  const StopSignal stop;
  constexpr int kRounds = 3000;

  std::mutex mutex;
  std::uint64_t last_total = 0;
  std::atomic<std::size_t> most_alive{0};
  auto note_alive = [&] {
    const std::size_t n = hd::threads_alive();
    std::size_t seen = most_alive.load();
    while (n > seen && !most_alive.compare_exchange_weak(seen, n)) {
    }
  };
  EmitEvent emit = [&](std::string_view, const std::string& payload) {
    note_alive();
    std::lock_guard hold(mutex);
    last_total = json::parse(payload)["total"].get<std::uint64_t>();
  };
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) note_alive();
  });

  std::minstd_rand random(7);
  int lost = 0, stuck = 0;
  for (int round = 0; round < kRounds && stuck == 0; ++round) {
    const std::uint64_t first = 2 * round + 1, second = 2 * round + 2;
    hd::spawn(hd, marked_store(root.path(), first), "http://127.0.0.1:9", emit, client, stop,
              start_detached);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 100);
    while (std::chrono::steady_clock::now() < until) {
    }
    hd::spawn(hd, marked_store(root.path(), second), "http://127.0.0.1:9", emit, client, stop,
              start_detached);
    const auto deadline = std::chrono::steady_clock::now() + vo::testing::kPatience;
    while (hd->running && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (hd->running) ++stuck;
    std::lock_guard hold(mutex);
    if (last_total != second) ++lost;
  }
  done = true;
  watcher.join();

  EXPECT_EQ(stuck, 0) << "the downloader did not end";
  EXPECT_EQ(lost, 0) << "rounds whose last store no pass saw";
  EXPECT_EQ(most_alive.load(), 1u);
  EXPECT_EQ(hd::threads_alive(), 0u);
}

}  // namespace
}  // namespace vo
