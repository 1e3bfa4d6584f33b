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
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "bench/xvfb.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vo::bench::Spread;
using Clock = std::chrono::steady_clock;

// One program to start: its command line and the folder its start keeps its files in.
struct Subject {
  const char* label;
  std::vector<std::string> argv;
  fs::path home;
};

// The caller's environment without its VO_ variables, with every folder below `home`, the
// single-instance files in `runtime` and the launcher's test mode on, its network closed.
std::vector<std::string> environment(const fs::path& home, const fs::path& runtime,
                                     const std::string& display) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos || entry.starts_with("VO_")) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["HOME"] = home.string();
  env["XDG_RUNTIME_DIR"] = runtime.string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  env["DISPLAY"] = display;
  env["GDK_BACKEND"] = "x11";
  env["GSETTINGS_BACKEND"] = "memory";
  env["VO_TEST"] = "";
  env["VO_NO_SELF_UPDATE"] = "1";
  env["VO_PATCH_BASE"] = "http://127.0.0.1:9";
  env["VO_SITE"] = "http://127.0.0.1:9";
  env["VO_CONTENT_DIR"] = (home / "no-seed").string();
  env["VO_INSTALL_DIR"] = (home / "store").string();
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts `s` and gives the seconds from its start to its first line that begins with "ui: ",
// then ends its process group; a negative value when it ended first.
double start_to_first_page_line(const Subject& s, const std::string& display, int run) {
  const fs::path runtime = s.home / ("run" + std::to_string(run));
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const auto env_text = environment(s.home, runtime, display);
  std::vector<char*> envp;
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;

  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::chdir(s.home.c_str());
    ::execve(argv[0], argv.data(), envp.data());
    std::_Exit(127);
  }
  ::setpgid(pid, pid);
  ::close(pipe_fds[1]);
  std::string text;
  double seconds = -1;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.starts_with("ui: ") || text.find("\nui: ") != std::string::npos) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipe_fds[0]);
  fs::remove_all(runtime);
  if (seconds < 0) std::fprintf(stderr, "%s: no page line:\n%s\n", s.label, text.c_str());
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
