// A check killed with SIGKILL at random moments of its downloads, of its repairs and of an
// upgrade; after each kill, a check that must end ready with every pack's bytes matching the
// manifest and every state file readable. Between the two, an offline start may fail, but must
// never call a store ready whose packs do not match the manifest it has installed.
//
// Each check runs in vo_check_runner, a process (and process group) of its own that is ended as a
// whole, on a content root of its own; one fake patch server trickles the packs to the checks
// that are to be killed, so that their transfers last long enough to be cut, and serves the same
// releases at full speed to the checks that must recover. The kill moments come from a seed that
// is printed first and taken from VO_KILL_SEED when that is set, so a failing run can be repeated
// (a moment is a time after an event, so a repeat cuts near the same bytes, not at them).
// VO_KILL_POINTS sets how many kills are wanted (default 36, a third of each kind).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/store/pack_stamps.h"
#include "app/store/state_documents.h"
#include "app/store/store_layout.h"
#include "app/store/store_testing.h"
#include "base/text.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "vopack/catalog.h"
#include "vopack/file_hash.h"

namespace vo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vo::testing::ChildProcess;
using vo::testing::make_file;
using vo::testing::pattern_bytes;
using vo::testing::ReleaseSpec;
using vo::testing::TempDir;
using vopack::file_sha256;

// A check in vo_check_runner, in a process group of its own, its standard output read as it
// comes (its standard error dropped).
ChildProcess check_runner(const fs::path& root, const std::string& base, bool repair) {
  std::vector<std::string> args = {VO_CHECK_RUNNER, root.string(), base};
  if (repair) args.emplace_back("--repair");
  return ChildProcess(std::move(args), ChildProcess::Errors::kDropped);
}

// How long a check may stay silent: a bound for one that hangs.
constexpr milliseconds kHang = std::chrono::seconds(60);

// Runs a check to its end: the last line of its output.
std::string run_check(const fs::path& root, const std::string& base, bool repair = false) {
  ChildProcess check = check_runner(root, base, repair);
  check.finish(kHang);
  return check.last_line();
}

// Two releases. Release 2 repacks three files of "base" with other bytes of the same size (so
// the pack keeps its name, size and layout and is repaired in place), drops "old" and adds "new".
ReleaseSpec release_spec(std::uint64_t seq) {
  ReleaseSpec s;
  s.seq = seq;
  s.build = "b" + std::to_string(seq);
  std::vector<vo::testing::ReleaseFile> first, second;
  for (unsigned i = 0; i < 10; ++i) {
    const bool repacked = seq == 2 && i % 3 == 2;
    first.push_back(make_file(vo::format("base/{}.bin", i),
                              pattern_bytes(60'000, i + (repacked ? 100 : 0)), "base"));
  }
  for (unsigned i = 0; i < 8; ++i) {
    second.push_back(
        make_file(vo::format("more/{}.bin", i), pattern_bytes(50'000, 20 + i), "more"));
  }
  const char* last = seq == 1 ? "old" : "new";
  for (unsigned i = 0; i < (seq == 1 ? 4u : 6u); ++i) {
    second.push_back(make_file(vo::format("{}/{}.bin", last, i),
                               pattern_bytes(50'000, 40 + seq * 10 + i), last));
  }
  s.packs = {{"base", ""}, {"more", ""}, {last, ""}};
  s.shards = {first, second};
  return s;
}

enum class Kind { kDownload, kRepair, kUpgrade };
constexpr std::array<const char*, 3> kKindNames = {"download", "repair", "upgrade"};

// What one kill point does: the store it starts from, the event after which the delay runs, the
// delay, and whether the check is a repair.
struct KillPoint {
  Kind kind = Kind::kDownload;
  milliseconds delay{0};
  bool repair = false;
  std::vector<unsigned> damaged;  // kRepair: records of release 1 given a flipped byte
};

// The delays stay inside what each kind lasts here with the server's trickle (a download of
// release 1 some 1.3 s after its first event, an upgrade some 0.9 s after its first, a repair of
// three or more records 0.25 s or more after its verification), so that most points cut the
// check; one that ends first counts for nothing.
KillPoint kill_point(std::uint64_t seed, unsigned index, unsigned records) {
  std::mt19937_64 rng(seed ^ (0x9E3779B97F4A7C15ull * (index + 1)));
  KillPoint p;
  p.kind = static_cast<Kind>(index % 3);
  const int longest = p.kind == Kind::kDownload ? 1200 : p.kind == Kind::kRepair ? 250 : 850;
  p.delay = milliseconds(std::uniform_int_distribution<int>(0, longest)(rng));
  if (p.kind == Kind::kRepair) {
    p.repair = rng() % 2 == 0;
    std::vector<unsigned> all(records);
    for (unsigned r = 0; r < records; ++r) all[r] = r;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(std::min(records, std::uniform_int_distribution<unsigned>(3, 8)(rng)));
    p.damaged = all;
  }
  return p;
}

// What is wrong with the store at `root` measured against `top`, as one text per fault: a pack
// missing or with other bytes, files of no pack, a state file that does not parse, a stamp whose
// file still matches it but does not hold the digest or the records the stamp claims.
std::vector<std::string> store_faults(const fs::path& root, const vopack::Top& top,
                                      bool leftovers_too) {
  std::vector<std::string> faults;
  for (const auto& [name, info] : top.packs) {
    const auto digest = file_sha256(pack_path(root, name));
    if (!digest) {
      faults.push_back("pack " + name + ": " + digest.error());
    } else if (*digest != info.sha256) {
      faults.push_back("pack " + name + " has other bytes than its manifest says");
    }
  }
  if (leftovers_too) {
    for (const auto& e : fs::directory_iterator(root / "packs")) {
      const std::string file = e.path().filename().string();
      const bool of_a_pack =
          file.ends_with(".vop") && top.packs.contains(file.substr(0, file.size() - 4));
      if (!of_a_pack) faults.push_back("left in packs/: " + file);
    }
  }
  const auto text = [&](const char* name) { return vo::testing::read_file(root / "state" / name); };
  if (fs::exists(root / "state/packstat.json") && !parse_packstat(text("packstat.json"))) {
    faults.push_back("state/packstat.json does not parse");
  }
  if (fs::exists(root / "state/packdigests.json") && !parse_packdigests(text("packdigests.json"))) {
    faults.push_back("state/packdigests.json does not parse");
  }
  // A stamp that claims a digest or a pack's records (a pack the repair mended in place) that
  // its bytes lack.
  for (auto& f : vo::testing::false_stamp_claims(root, top)) faults.push_back(std::move(f));
  return faults;
}

class KillRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint64_t seq : {1u, 2u}) {
      built_[seq - 1] =
          vo::testing::build_release(release_spec(seq), releases_ / std::to_string(seq));
    }
    auto catalog = vopack::Catalog::load(built_[0].top, [&](std::string_view id) {
      return releases_ / "1" / "index" / (std::string(id) + ".json.gz");
    });
    ASSERT_TRUE(catalog) << catalog.error();
    for (const auto& rec : catalog->recs) {
      records_.push_back({catalog->pack_name(rec), rec.offset + rec.size / 2});
    }
    server_.emplace(releases_.path(), 600);
    for (const char* r : {"1", "2"}) {
      server_->mount(vo::format("/slow{}", r), releases_ / r);
      server_->mount(vo::format("/fast{}", r), releases_ / r);
      // About 800 KB/s: a download of release 1 lasts some 1.7 s, a repair some 0.2 to 0.6 s.
      server_->set_rule(vo::format("/slow{}/packs/*", r), R"({"trickle": [8192, 0.01]})");
    }
  }

  // Flips one byte in the middle of each of the chosen records of release 1.
  void damage(const fs::path& root, const std::vector<unsigned>& chosen) const {
    for (unsigned r : chosen) {
      const auto& [pack, middle] = records_.at(r);
      const fs::path path = pack_path(root, pack);
      std::string bytes = vo::testing::read_file(path);
      bytes[middle] ^= 0x20;
      vo::testing::write_file(path, bytes);
    }
  }

  std::string base(const char* tree, int release) const {
    return server_->base_url() + vo::format("/{}{}", tree, release);
  }

  // One kill point and the recovery after it; what went wrong, as texts. `killed` tells whether
  // the check was killed before it ended by itself.
  std::vector<std::string> run_point(const KillPoint& p, const fs::path& root, bool& killed) {
    std::vector<std::string> faults;
    const int target = p.kind == Kind::kUpgrade ? 2 : 1;
    std::string marker = R"("phase":"download")";
    if (p.kind != Kind::kDownload) {
      // Release 1 installed first, at full speed, as a launcher left it.
      const std::string installed = run_check(root, base("fast", 1));
      if (!installed.starts_with("ready build b1 seq 1 ")) return {"installing: " + installed};
      if (p.kind == Kind::kRepair) damage(root, p.damaged);
      marker = p.kind == Kind::kRepair ? R"("phase":"verify")" : R"("phase":"query")";
    }
    {
      ChildProcess check = check_runner(root, base("slow", target), p.repair);
      if (check.wait_for(marker, std::chrono::seconds(30))) {
        check.read_to_end(ChildProcess::Clock::now() + p.delay);
      }
      check.kill_group();
      check.finish(kHang);
      killed = check.killed();
    }
    // An offline start: a failure is fine, a ready store must hold what its manifest says.
    const std::string offline = run_check(root, "http://127.0.0.1:9");
    if (offline.starts_with("ready ")) {
      const auto current = load_current(root);
      if (!current) return {"offline ready without an installed manifest"};
      for (auto& f : store_faults(root, current->top, false)) faults.push_back("offline: " + f);
    }
    const std::string recovered = run_check(root, base("fast", target));
    const std::string want = vo::format("ready build b{} seq {} ", target, target);
    if (!recovered.starts_with(want)) {
      faults.push_back("the check after the kill ended: " + recovered);
      return faults;
    }
    const auto current = load_current(root);
    if (!current || current->top.seq != static_cast<std::uint64_t>(target)) {
      faults.push_back("state/current.bin does not name the release");
    }
    for (auto& f : store_faults(root, built_[target - 1].top, true)) faults.push_back(f);
    return faults;
  }

  TempDir releases_, work_;
  std::array<vo::testing::BuiltRelease, 2> built_;
  // Every record of release 1: its pack and the offset of its middle byte.
  std::vector<std::pair<std::string, std::uint64_t>> records_;
  std::optional<vo::testing::FakePatchServer> server_;
  vo::testing::ScopedEnv no_seed_{"VO_CONTENT_DIR", nullptr};
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

TEST_F(KillRecoveryTest, EveryKilledCheckIsFollowedByAReadyStoreWithTheRightBytes) {
  const std::uint64_t seed = env_number("VO_KILL_SEED", std::random_device{}());
  const unsigned wanted = static_cast<unsigned>(env_number("VO_KILL_POINTS", 36));
  std::cout << "kill points from seed " << seed << " (repeat with VO_KILL_SEED=" << seed << ")"
            << std::endl;
  RecordProperty("seed", std::to_string(seed));

  std::mutex report_mutex;
  std::vector<std::string> faults;  // guarded by report_mutex
  std::array<unsigned, 3> kills{};  // guarded by report_mutex
  std::atomic<unsigned> next{0};
  // Each kind must be cut `wanted / 3` times; a check that ends before its moment counts for
  // nothing and another point of its kind follows, up to three times as many points in all.
  auto enough = [&] {
    std::lock_guard hold(report_mutex);
    return std::all_of(kills.begin(), kills.end(), [&](unsigned k) { return k >= wanted / 3; });
  };
  auto worker = [&] {
    while (!enough()) {
      const unsigned i = next++;
      if (i >= 3 * wanted) return;
      const KillPoint p = kill_point(seed, i, static_cast<unsigned>(records_.size()));
      {
        std::lock_guard hold(report_mutex);
        if (kills[static_cast<size_t>(p.kind)] >= wanted / 3) continue;
      }
      const fs::path root = work_ / std::to_string(i);
      bool killed = false;
      std::vector<std::string> found;
      try {
        found = run_point(p, root, killed);
      } catch (const std::exception& e) {
        found.push_back(std::string("internal: ") + e.what());
      }
      std::lock_guard hold(report_mutex);
      if (killed) ++kills[static_cast<size_t>(p.kind)];
      for (const auto& f : found) {
        faults.push_back(vo::format("point {} ({} after {} ms{}): {}", i,
                                    kKindNames[static_cast<size_t>(p.kind)], p.delay.count(),
                                    p.repair ? ", repair" : "", f));
      }
      fs::remove_all(root);
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) workers.emplace_back(worker);
  for (auto& w : workers) w.join();

  std::cout << "kills: " << kills[0] << " during downloads, " << kills[1] << " during repairs, "
            << kills[2] << " during upgrades, in " << std::min(next.load(), 3 * wanted) << " points"
            << std::endl;
  for (size_t k = 0; k < kills.size(); ++k) {
    EXPECT_GE(kills[k], wanted / 3) << kKindNames[k] << " (seed " << seed << ")";
  }
  for (const auto& f : faults) ADD_FAILURE() << f << " (seed " << seed << ")";
}

}  // namespace
}  // namespace vo
