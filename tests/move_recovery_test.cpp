// An install-folder move killed with SIGKILL at each of its steps, on one volume and across two,
// each kill followed by a start: the start's check must download nothing, and the settings must
// name the folder that holds the packs, with nothing of the install left in the other folder.
//
// Each move runs in vo_move_runner, a process (and process group) of its own, on a content root
// of its own. The runner announces each step of the move and holds at the one a point names,
// so every kill lands exactly there: before each rename, between the files of a copy, before a
// whole copy is renamed into place, before and after the settings are saved, and between the
// removals of the old copies. The start runs the launcher's check command in another runner
// against a fake patch server that serves the release the install holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/launcher/move_record.h"
#include "app/launcher/settings.h"
#include "app/store/store_layout.h"
#include "base/text.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "vopack/file_hash.h"

namespace vo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vo::testing::ChildProcess;
using vo::testing::TempDir;
using vopack::file_sha256;

// vo_move_runner with `args`, in a process group of its own, its standard output and error read
// as one.
ChildProcess move_runner(std::vector<std::string> args) {
  args.insert(args.begin(), VO_MOVE_RUNNER);
  return ChildProcess(std::move(args), ChildProcess::Errors::kWithOutput);
}

// How long a runner may stay silent: far above what any run needs, a bound for one that hangs.
constexpr milliseconds kHang = std::chrono::seconds(120);

// A folder on another file system than `here`: below /dev/shm when that is one, else on a tmpfs
// mounted for the test (which needs root). None when neither can be had.
class OtherVolume {
 public:
  explicit OtherVolume(const fs::path& here) {
    struct stat a, b;
    const fs::path shm = "/dev/shm";
    if (::stat(here.c_str(), &a) == 0 && ::stat(shm.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
      const fs::path mine = shm / vo::format("vo-move-test-{}", ::getpid());
      std::error_code ec;
      fs::remove_all(mine, ec);
      if (fs::create_directory(mine, ec) && !ec) {
        shm_ = mine;
        return;
      }
    }
    tmpfs_.emplace(256 << 20);
    if (!tmpfs_->mounted()) tmpfs_.reset();
  }
  ~OtherVolume() {
    std::error_code ec;
    if (shm_) fs::remove_all(*shm_, ec);
  }
  std::optional<fs::path> path() const {
    if (shm_) return shm_;
    if (tmpfs_) return tmpfs_->path();
    return std::nullopt;
  }

 private:
  std::optional<fs::path> shm_;
  std::optional<vo::testing::ScopedTmpfs> tmpfs_;
};

constexpr const char* kNoOtherVolume =
    "only one file system is at hand: /dev/shm is on the same one as the temporary folder (or "
    "missing) and no tmpfs can be mounted (that needs root), so no move crosses volumes here";

// Where a run's move is held and killed: the n-th time the named step comes.
struct KillPoint {
  std::string step;
  int nth = 1;
};

// Whether the settings name the target at this point: only once they were saved.
bool saved_before(const KillPoint& p) {
  return p.step.starts_with("remove ");
}

std::size_t files_below(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file();
  return n;
}

// The number after `"downloaded":` in the check's ready line, or -1.
long long downloaded_in(const std::string& output) {
  const std::string key = "\"downloaded\":";
  const size_t at = output.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(output.c_str() + at + key.size(), nullptr, 10);
}

class MoveRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vo::testing::ReleaseSpec spec;
    for (const char* pack : {"a", "b", "c", "d"}) spec.packs.push_back({pack, ""});
    std::vector<vo::testing::ReleaseFile> first, second;
    for (unsigned i = 0; i < 12; ++i) {
      auto& shard = i % 2 ? second : first;
      shard.push_back(vo::testing::make_file(vo::format("f/{}.bin", i),
                                             vo::testing::pattern_bytes(20'000, i + 1),
                                             spec.packs[i % 4].name));
    }
    spec.shards = {first, second};
    top_ = vo::testing::build_release(spec, release_.path()).top;
    server_.emplace(release_.path());
    // The install every run starts from, as a launcher's check left it.
    const fs::path config = template_ / "config";
    set_install_dir(config, installed_);
    ChildProcess start = move_runner({config.string(), "start", server_->base_url()});
    const std::string& out = start.finish(kHang);
    ASSERT_NE(out.find(R"(event {"phase":"ready")"), std::string::npos) << out;
    pack_files_ = files_below(installed_ / "packs");
    state_files_ = files_below(installed_ / "state");
    server_->clear_log();
  }

  static void set_install_dir(const fs::path& config, const fs::path& folder) {
    Settings s;
    s.install_dir = folder.string();
    ASSERT_TRUE(save_settings(config / "settings.json", s));
  }

  // A fresh copy of the install at `old`, named by the settings in `config`.
  void install_at(const fs::path& config, const fs::path& old) const {
    fs::create_directories(old);
    fs::copy(installed_, old, fs::copy_options::recursive);
    set_install_dir(config, old);
  }

  // The start after a move: its check downloads nothing, the settings name `holder`, which holds
  // every pack whole, and `other` holds nothing of the install. What is wrong, as texts.
  std::vector<std::string> start_and_look(const fs::path& config, const fs::path& holder,
                                          const fs::path& other, long long& downloaded) const {
    std::vector<std::string> faults;
    ChildProcess start = move_runner({config.string(), "start", server_->base_url()});
    const std::string& out = start.finish(kHang);
    downloaded = downloaded_in(out);
    if (out.find(R"(patch: ready build b1 seq 1 {"downloaded":0,"repaired":0,)") ==
        std::string::npos) {
      faults.push_back("the start's check did not end ready with nothing fetched: " + out);
    }
    const auto named = load_settings(config / "settings.json").install_dir;
    if (named != holder.string()) {
      faults.push_back(
          vo::format("the settings name {}, not {}", named.value_or("nothing"), holder.string()));
    }
    for (const auto& [name, info] : top_.packs) {
      const auto digest = file_sha256(pack_path(holder, name));
      if (!digest || *digest != info.sha256) faults.push_back("pack " + name + " is not whole");
    }
    for (const char* name : {"packs", "state", ".packs.vo-partial", ".state.vo-partial"}) {
      if (fs::exists(fs::symlink_status(other / name))) {
        faults.push_back(vo::format("{} is left in {}", name, other.string()));
      }
    }
    if (fs::exists(move_record_path(config / "settings.json"))) {
      faults.push_back("the move's record is left");
    }
    return faults;
  }

  // A move of the install from <root>/games/Velmo Online to `target`, killed at `p`, then a
  // start. What went wrong, as texts.
  std::vector<std::string> run_point(const fs::path& root, const fs::path& target,
                                     const KillPoint& p, long long& downloaded) const {
    const fs::path config = root / "config", old = root / "games" / "Velmo Online";
    install_at(config, old);
    {
      ChildProcess mover =
          move_runner({config.string(), "move", target.string(), p.step, std::to_string(p.nth)});
      const bool held = mover.wait_for_line("hold " + p.step, kHang);
      mover.kill_group();
      mover.finish(kHang);
      if (!held || !mover.killed()) {
        return {vo::format("the move was not held at {} #{}: {}", p.step, p.nth, mover.output())};
      }
    }
    return saved_before(p) ? start_and_look(config, target, old, downloaded)
                           : start_and_look(config, old, target, downloaded);
  }

  // Runs every point (three at a time), each on a root of its own below `work_`, the target
  // below `targets`; fails the test for every fault and prints the counts.
  void run_points(const std::vector<KillPoint>& points, const fs::path& targets,
                  const char* where) {
    std::mutex mutex;
    std::vector<std::string> faults;  // guarded by mutex
    unsigned recovered = 0, fetched_again = 0;
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i = next++; i < points.size(); i = next++) {
        const fs::path root = work_ / vo::format("{}-{}", where, i);
        const fs::path target = targets / vo::format("{}-{}", where, i) / "velmo";
        long long downloaded = -1;
        std::vector<std::string> found;
        try {
          found = run_point(root, target, points[i], downloaded);
        } catch (const std::exception& e) {
          found.push_back(std::string("internal: ") + e.what());
        }
        std::lock_guard hold(mutex);
        if (found.empty()) ++recovered;
        if (downloaded != 0) ++fetched_again;
        for (const auto& f : found) {
          faults.push_back(vo::format("{} #{}: {}", points[i].step, points[i].nth, f));
        }
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove_all(target.parent_path(), ec);
      }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) workers.emplace_back(worker);
    for (auto& w : workers) w.join();
    std::cout << "moves killed " << where << ": " << points.size() << " runs, " << recovered
              << " recovered, " << fetched_again << " downloaded again" << std::endl;
    RecordProperty("runs", static_cast<int>(points.size()));
    RecordProperty("recovered", static_cast<int>(recovered));
    RecordProperty("downloaded_again", static_cast<int>(fetched_again));
    for (const auto& f : faults) ADD_FAILURE() << f;
    EXPECT_EQ(fetched_again, 0u);
    for (const auto& r : server_->log()) EXPECT_FALSE(r.path.starts_with("/packs/")) << r.path;
  }

  TempDir release_, template_, work_;
  const fs::path installed_ = template_ / "Velmo Online";
  vopack::Top top_;
  std::optional<vo::testing::FakePatchServer> server_;
  std::size_t pack_files_ = 0, state_files_ = 0;
};

// Every step of a move by rename, four times over.
TEST_F(MoveRecoveryTest, AMoveKilledAtAnyStepOnOneVolumeLeavesTheNextStartAWholeInstall) {
  std::vector<KillPoint> points;
  for (int round = 0; round < 4; ++round) {
    for (const char* step : {"move packs", "move state", "save settings", "remove old packs",
                             "remove old state", "remove record"}) {
      points.push_back({step, 1});
    }
  }
  run_points(points, work_.path(), "on one volume");
}

// Every step of a move by copy twice over, and a kill between every two files the copies write.
TEST_F(MoveRecoveryTest, AMoveKilledAtAnyStepAcrossTwoVolumesLeavesTheNextStartAWholeInstall) {
  OtherVolume other(work_.path());
  if (!other.path()) GTEST_SKIP() << kNoOtherVolume;
  std::vector<KillPoint> points;
  for (int round = 0; round < 2; ++round) {
    for (const char* step :
         {"move packs", "place packs", "move state", "place state", "save settings",
          "remove old packs", "remove old state", "remove record"}) {
      points.push_back({step, 1});
    }
  }
  for (std::size_t n = 1; n <= pack_files_ + state_files_; ++n) {
    points.push_back({"copy file", static_cast<int>(n)});
  }
  ASSERT_GE(pack_files_, 2u);
  run_points(points, *other.path(), "across two volumes");
}

// A copy cut short, then the move tried again at once: the retry takes nothing of the partial
// copy for an install, moves the whole install, and the check after it fetches nothing.
TEST_F(MoveRecoveryTest, ARetryAfterAKilledCopyMovesTheWholeInstallAndTheCheckFetchesNothing) {
  OtherVolume other(work_.path());
  if (!other.path()) GTEST_SKIP() << kNoOtherVolume;
  const KillPoint points[] = {{"copy file", 2}, {"copy file", static_cast<int>(pack_files_) + 2}};
  int i = 0;
  for (const KillPoint& p : points) {
    SCOPED_TRACE(vo::format("{} #{}", p.step, p.nth));
    const fs::path root = work_ / std::to_string(i), target = *other.path() / std::to_string(i++);
    const fs::path config = root / "config", old = root / "games" / "Velmo Online";
    install_at(config, old);
    {
      ChildProcess mover =
          move_runner({config.string(), "move", target.string(), p.step, std::to_string(p.nth)});
      ASSERT_TRUE(mover.wait_for_line("hold " + p.step, kHang)) << mover.output();
    }
    ChildProcess retry = move_runner({config.string(), "move", target.string()});
    const std::string& out = retry.finish(kHang);
    EXPECT_NE(out.find("\nmoved " + target.string() + "\n"), std::string::npos) << out;
    long long downloaded = -1;
    for (const auto& f : start_and_look(config, target, old, downloaded)) ADD_FAILURE() << f;
    EXPECT_EQ(downloaded, 0);
  }
  for (const auto& r : server_->log()) EXPECT_FALSE(r.path.starts_with("/packs/")) << r.path;
}

}  // namespace
}  // namespace vo
