// First-page benchmark: the real launcher in test mode, timed from the moment its process is
// started to the first line its page writes ("ui: info ...", once the page has run its script and
// read `info`), against a bare WebKitGTK window (vo_bare_window) that loads the same page
// files and writes the same line through a stand-in of the page interface. Both run on one
// virtual display (Xvfb), in turn, each with a home folder of its own that one start not counted
// has warmed; the launcher's self-update is off and its news and patch server are closed ports,
// so nothing of the network is timed. Each start is ended (with its process group) at its line.
// Prints the median and range of each and of the ratio launcher / bare window of the rounds.
// Needs Xvfb (scripts/bench.sh installs the test packages).
//
// Run: vo_bench_first_page [rounds]   (default 9)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/launcher_start.h"
#include "bench/spread.h"
#include "bench/xvfb.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using vo::bench::Spread;

// One program to start: its command line and the folder its start keeps its files in.
struct Subject {
  const char* label;
  std::vector<std::string> argv;
  fs::path home;
};

// The environment of a start: the launcher's test mode on, its network closed.
std::map<std::string, std::string> environment(const fs::path& home, const fs::path& runtime,
                                               const std::string& display) {
  auto env = vo::bench::launcher_environment(home, runtime, display);
  env["VO_TEST"] = "";
  env["VO_PATCH_BASE"] = "http://127.0.0.1:9";
  env["VO_INSTALL_DIR"] = (home / "store").string();
  return env;
}

// Starts `s` and gives the seconds from its start to its first line that begins with "ui: ",
// then ends its process group; a negative value when it ended first.
double start_to_first_page_line(const Subject& s, const std::string& display, int run) {
  const fs::path runtime = s.home / ("run" + std::to_string(run));
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const double seconds = vo::bench::timed_start(
      s.label, s.argv, environment(s.home, runtime, display), s.home,
      [](const std::string& text, pid_t) { return vo::bench::has_line(text, "ui: "); },
      [](const std::string&) { return false; });
  fs::remove_all(runtime);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  vo::testing::TempDir folders;
  std::vector<Subject> subjects = {
      {"bare WebKitGTK window", {VO_BARE_WINDOW, VO_UI_DIR}, folders / "bare"},
      {"launcher", {VO_LAUNCHER}, folders / "launcher"}};
  for (const Subject& s : subjects) fs::create_directories(s.home);

  const vo::bench::Xvfb xvfb;
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  int run = 0;
  for (const Subject& s : subjects) {  // warms each home folder and the page cache
    if (start_to_first_page_line(s, xvfb.display(), run++) < 0) return 1;
  }
  std::vector<Spread> times(subjects.size());
  Spread ratio;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> t(subjects.size());
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      // Alternate which one goes first.
      const std::size_t k = round % 2 == 0 ? i : subjects.size() - 1 - i;
      t[k] = start_to_first_page_line(subjects[k], xvfb.display(), run++);
      if (t[k] < 0) return 1;
      times[k].add(t[k]);
    }
    ratio.add(t[1] / t[0]);
  }
  std::printf(
      "process start to the first page line (\"ui: info ...\"), %d rounds (median, range):\n",
      rounds);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    std::printf("  %-24s %6.3f s  (%.3f-%.3f)\n", subjects[i].label, times[i].median(),
                times[i].lo(), times[i].hi());
  }
  std::printf("  ratio launcher / bare window   %.3f (%.3f-%.3f per round)\n", ratio.median(),
              ratio.lo(), ratio.hi());
  return 0;
}
