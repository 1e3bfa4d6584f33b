#include "app/harness/snapshots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include "app/harness/page_scripts.h"
#include "app/harness/snapshot_webview.h"
#include "shell/fake/fake_shell.h"
#include "tests/support/test_support.h"

namespace vo::harness {
namespace {

using vo::testing::options_from;
using vo::testing::TempDir;
namespace fs = std::filesystem;
using Times = std::vector<std::uint64_t>;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SnapshotsTest, TheTimesAreTheWholeNumbersBetweenTheCommas) {
  const struct {
    const char* text;
    Times times;
  } cases[] = {
      {" 2,x,5 ,+7,", {2, 5, 7}},
      {"6", {6}},
      {"9,3,3", {9, 3, 3}},  // kept in the order given, repeats too
      {"", {}},
      {",,", {}},
      {"18446744073709551615", {kMax}},
      {"18446744073709551616,4", {4}},  // too large for 64 bits: skipped
      {"99999999999999999999999", {}},
      {"++1,-1,-0,+,1.5,0x10,1e3,1 2,\xd9\xa3", {}},
      {"\xc2\xa0"
       "3\t,\n4\xe3\x80\x80",
       {3, 4}},  // Unicode white space trimmed
      {"007", {7}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_snap_times(c.text), c.times) << c.text;
}

TEST(SnapshotsTest, ATimeTooLargeForTheClockIsClampedNeverOverflowed) {
  EXPECT_EQ(snap_delay(0), Clock::duration::zero());
  EXPECT_EQ(snap_delay(7), std::chrono::seconds(7));
  const Clock::duration largest = snap_delay(kMax);
  EXPECT_EQ(snap_delay(kMax / 2), largest);
  EXPECT_GT(largest, std::chrono::hours(24 * 365 * 100));
  // Added to any moment of the clock's first century, it stays a later moment.
  const Clock::time_point late = Clock::time_point() + std::chrono::hours(24 * 365 * 100);
  EXPECT_GT(late + largest, late);
  EXPECT_LE(snap_delay(3'000'000'000), largest);
}

TEST(SnapshotsTest, TheTestGlobalsAreStringLiterals) {
  const struct {
    std::string_view map, hd;
    const char* line;
  } cases[] = {
      {"1002/remake_n", "", R"(window.VO_TEST_MAP = "1002/remake_n"; window.VO_TEST_HDFILE = "";)"},
      {"a\"b\\c", "x\ny\rz\tw",
       R"(window.VO_TEST_MAP = "a\"b\\c"; window.VO_TEST_HDFILE = "x\ny\rz\tw";)"},
      {std::string_view("\0\x01\x1f\x7f", 4), "</script>'",
       R"(window.VO_TEST_MAP = "\0\u{1}\u{1f}\u{7f}"; window.VO_TEST_HDFILE = "</script>'";)"},
      // Separators, spaces other than the space and invisible characters are escaped; letters of
      // any script and symbols stay.
      {"\xe2\x80\xa8\xe2\x80\xa9\xc2\xa0\xc2\x85\xe2\x80\x8b\xef\xbb\xbf",
       "\xc3\xa9\xe5\x9c\xb0\xf0\x9f\x97\xba \xe2\x80\x94",
       "window.VO_TEST_MAP = \"\\u{2028}\\u{2029}\\u{a0}\\u{85}\\u{200b}\\u{feff}\"; "
       "window.VO_TEST_HDFILE = \"\xc3\xa9\xe5\x9c\xb0\xf0\x9f\x97\xba \xe2\x80\x94\";"},
      {"\xff"
       "a\xc3",
       "", R"(window.VO_TEST_MAP = "\u{fffd}a\u{fffd}"; window.VO_TEST_HDFILE = "";)"},
  };
  for (const auto& c : cases) EXPECT_EQ(test_globals_line(c.map, c.hd), c.line) << c.map;
}

TEST(SnapshotsTest, GeometryLinesAndTheSnapshotOfOneWebview) {
  TempDir dir;
  const shell::NativeHandles h{"game", &dir, &dir};
  const struct {
    std::optional<double> zoom, magnification;
    std::optional<shell::Rect> frame, parent;
    std::optional<std::string> image;
    const char* lines;
  } cases[] = {
      {1, std::nullopt, shell::Rect{0, 0, 1600, 900}, shell::Rect{0, 0, 1600, 900}, "tiff",
       "webview game: pageZoom 1 magnification 1\n"
       "webview game: frame CGRect { origin: CGPoint { x: 0.0, y: 0.0 }, size: CGSize { width: "
       "1600.0, height: 900.0 } } superview CGRect { origin: CGPoint { x: 0.0, y: 0.0 }, size: "
       "CGSize { width: 1600.0, height: 900.0 } }\n"},
      // Without a parent the webview's own frame stands in.
      {1.25, 2, shell::Rect{-0.5, 28, 1e20, 0.0001}, std::nullopt, std::nullopt,
       "webview game: pageZoom 1.25 magnification 2\n"
       "webview game: frame CGRect { origin: CGPoint { x: -0.5, y: 28.0 }, size: CGSize { width: "
       "100000000000000000000.0, height: 0.0001 } } superview CGRect { origin: CGPoint { x: -0.5, "
       "y: 28.0 }, size: CGSize { width: 100000000000000000000.0, height: 0.0001 } }\n"},
  };
  for (const auto& c : cases) {
    shell::FakeCapabilities caps;
    caps.offers.page_zoom = c.zoom;
    caps.offers.magnification = c.magnification;
    caps.offers.frame = c.frame;
    caps.offers.parent_frame = c.parent;
    caps.offers.snapshot_tiff = c.image;
    const fs::path file = dir / "6s-game.tiff";
    fs::remove(file);
    ::testing::internal::CaptureStderr();
    snapshot_webview(caps, h, file.string());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
    if (c.image) {
      EXPECT_EQ(vo::testing::read_file(file), *c.image);
    } else {
      EXPECT_FALSE(fs::exists(file));  // no image: no file
    }
  }
  // Handles without a webview: nothing at all.
  shell::FakeCapabilities caps;
  ::testing::internal::CaptureStderr();
  snapshot_webview(caps, shell::NativeHandles{"main", &dir, nullptr}, (dir / "x.tiff").string());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(dir / "x.tiff"));
}

TEST(SnapshotsTest, TheSnapshotFileIsReplacedWholeOrLeftAlone) {
  TempDir dir;
  const fs::path file = dir / "2s-main.tiff";
  vo::testing::write_file(file, "an older and longer snapshot");
  write_snapshot_tiff(file.string(), std::string("new"));
  EXPECT_EQ(vo::testing::read_file(file), "new");
  write_snapshot_tiff(file.string(), std::nullopt);
  EXPECT_EQ(vo::testing::read_file(file), "new");
  ::testing::internal::CaptureStderr();
  write_snapshot_tiff((dir / "missing" / "2s-main.tiff").string(), std::string("x"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The run on the fake shell's main thread against a simulated clock: each sleep moves the clock
// to its end, after running what the run has queued on the main thread so far (the snapshots),
// and notes what had happened by then.
class SnapshotRunTest : public ::testing::Test {
 protected:
  struct Sleep {
    double until;            // seconds from the start
    std::size_t snapshots;   // snapshots taken before the sleep began
    std::size_t game_evals;  // scripts evaluated in "game" by then
    std::size_t main_evals;  // and in "main"
    bool operator==(const Sleep&) const = default;
  };

  SnapshotRunTest() {
    for (const char* label : {"main", "hidden", "game"}) {
      shell::WindowOptions w;
      w.label = label;
      w.url = "vo-app://launcher/index.html";
      w.visible = std::string_view(label) != "hidden";
      EXPECT_TRUE(shell_.build_window(w));
    }
    env_.shell = &shell_;
    env_.options = options_from({{"VO_TEST", ""}});
    env_.start = [this](std::function<void()> body) {
      ++started_;
      body();
      return true;
    };
    env_.now = [this] { return now_; };
    env_.sleep_until = [this](Clock::time_point until) {
      shell_.drain();
      sleeps_.push_back({std::chrono::duration<double>(until - start_).count(), snapshots(),
                         evals("game").size(), evals("main").size()});
      now_ = until;
      return sleeps_.size() < sleeps_allowed_;
    };
  }

  std::vector<std::string> evals(const std::string& label) {
    auto w = shell_.window(label);
    return w ? w->evals : std::vector<std::string>{};
  }
  std::size_t snapshots() {
    std::size_t n = 0;
    for (const std::string& call : shell_.fake_capabilities().calls)
      n += call.starts_with("snapshot_tiff");
    return n;
  }

  // Runs the snapshots at `times`; returns what they wrote to standard error.
  std::string run(const Times& times) {
    ::testing::internal::CaptureStderr();
    snapshot_thread(env_, times, dir_.path().string());
    shell_.drain();
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir dir_;
  shell::FakeShell shell_;
  RunnerEnv env_;
  const Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1);
  Clock::time_point now_ = start_;
  std::vector<Sleep> sleeps_;
  std::size_t sleeps_allowed_ = 1000;  // the sleep after which the application ends
  int started_ = 0;
};

TEST_F(SnapshotRunTest, EachVisibleWindowIsFrozenPausedAndSnappedTheGamePageReportingFirst) {
  const std::string err = run({2});
  const std::string report = page_report_script().value();
  const std::string freeze = animation_freeze_script().value();
  EXPECT_EQ(
      evals("game"),
      (std::vector<std::string>{
          R"(window.VO_TEST_MAP = "1002/remake_n"; window.VO_TEST_HDFILE = "";)", report, freeze}));
  EXPECT_EQ(evals("main"), (std::vector<std::string>{freeze}));
  EXPECT_TRUE(evals("hidden").empty());
  // Until 2 s; main's pause with its freeze before it and no snapshot yet; the game's pause after
  // main's snapshot and the game's three scripts.
  EXPECT_EQ(sleeps_, (std::vector<Sleep>{{2, 0, 0, 0}, {2.4, 0, 0, 1}, {2.8, 1, 3, 1}}));
  EXPECT_EQ(snapshots(), 2u);
  EXPECT_EQ(vo::testing::read_file(dir_ / "2s-main.tiff"), "fake tiff");
  EXPECT_EQ(vo::testing::read_file(dir_ / "2s-game.tiff"), "fake tiff");
  EXPECT_FALSE(fs::exists(dir_ / "2s-hidden.tiff"));
  const std::string frame =
      "frame CGRect { origin: CGPoint { x: 0.0, y: 0.0 }, size: CGSize { width: 900.0, height: "
      "560.0 } } superview CGRect { origin: CGPoint { x: 0.0, y: 0.0 }, size: CGSize { width: "
      "900.0, height: 560.0 } }\n";
  EXPECT_EQ(err, "webview main: pageZoom 1 magnification 1\nwebview main: " + frame +
                     "webview game: pageZoom 1 magnification 1\nwebview game: " + frame);
}

TEST_F(SnapshotRunTest, TimesRunInListOrderAndATimePassedRunsAtOnce) {
  env_.options =
      options_from({{"VO_TEST", ""}, {"VO_TEST_MAP", "9/x\"y"}, {"VO_TEST_HDFILE", "hd/a.bin"}});
  (void)shell_.close("main");
  run({5, 1, kMax});
  // 5 s, its pause; 1 s has passed: its pause at once; the clamped time: a sleep far away, ended
  // by the simulated clock, and its round.
  ASSERT_EQ(sleeps_.size(), 5u);
  EXPECT_EQ(sleeps_[0].until, 5);
  EXPECT_EQ(sleeps_[1].until, 5.4);
  EXPECT_EQ(sleeps_[2].until, 5.8);
  EXPECT_GT(sleeps_[3].until, 1e9);
  EXPECT_TRUE(fs::exists(dir_ / "5s-game.tiff"));
  EXPECT_TRUE(fs::exists(dir_ / "1s-game.tiff"));
  EXPECT_TRUE(fs::exists(dir_ / "18446744073709551615s-game.tiff"));
  EXPECT_EQ(evals("game").front(),
            R"(window.VO_TEST_MAP = "9/x\"y"; window.VO_TEST_HDFILE = "hd/a.bin";)");
}

TEST_F(SnapshotRunTest, TheRunStopsWhenTheApplicationEnds) {
  const struct {
    std::size_t sleeps;  // the sleep during which the application ends
    std::size_t snapshots;
  } cases[] = {{1, 0}, {2, 0}, {3, 1}};
  for (const auto& c : cases) {
    now_ = start_;
    sleeps_.clear();
    shell_.fake_capabilities().calls.clear();
    sleeps_allowed_ = c.sleeps;
    run({1, 2});
    EXPECT_EQ(sleeps_.size(), c.sleeps);
    EXPECT_EQ(snapshots(), c.snapshots) << c.sleeps;
  }
}

TEST_F(SnapshotRunTest, OnlyTestModeWithAFolderStartsARunAtTheTimesGiven) {
  const struct {
    const char* test;
    const char* folder;
    const char* at;
    int runs;
    double first_sleep;
  } cases[] = {
      {"", "snaps", nullptr, 1, 6},  // the default time
      {"", "snaps", "\xff", 1, 6},   // not UTF-8: the default
      {"", "snaps", " 3, 9", 1, 3},
      {"", "snaps", "x", 1, -1},  // no time: a run without snapshots
      {nullptr, "snaps", "3", 0, -1},
      {"", nullptr, "3", 0, -1},
  };
  for (const auto& c : cases) {
    env_.options = options_from({{"VO_TEST", c.test}, {"VO_SNAP", c.folder}, {"VO_SNAP_AT", c.at}});
    started_ = 0;
    now_ = start_;
    sleeps_.clear();
    sleeps_allowed_ = 1;  // the application ends during the first sleep
    harness::snapshots(env_);
    EXPECT_EQ(started_, c.runs) << (c.at ? c.at : "(unset)");
    EXPECT_EQ(sleeps_.empty() ? -1 : sleeps_[0].until, c.first_sleep) << (c.at ? c.at : "(unset)");
  }
}

}  // namespace
}  // namespace vo::harness
