// A timed start of the real launcher (or a stand-in window) for the benchmarks that start it as a
// user does: its environment with every folder below a home of its own, and the start itself in a
// process group of its own, timed from just before the fork to the line its standard error shows.
// Single-threaded use.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace vo::bench {

// The caller's environment without its VO_ variables, with every folder of the launcher below
// `home`, its single-instance files in `runtime`, the display `display` (X11), its self-update
// off, its news on a closed port and no bundled content. The caller adds the rest.
inline std::map<std::string, std::string> launcher_environment(const std::filesystem::path& home,
                                                               const std::filesystem::path& runtime,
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
  env["VO_NO_SELF_UPDATE"] = "1";
  env["VO_SITE"] = "http://127.0.0.1:9";
  env["VO_CONTENT_DIR"] = (home / "no-seed").string();
  return env;
}

// Starts `argv` (argv[0] a path) with `env` in `folder`, in a process group of its own, its
// standard output dropped; reads its standard error until `done(text so far, pid)` holds and
// gives the seconds from just before the start to then (negative when the output ended first,
// or when `failed(text)` held first). Then kills the whole group and reaps it. On no line, the
// output goes to stderr under `label`.
inline double timed_start(const char* label, const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          const std::filesystem::path& folder,
                          const std::function<bool(const std::string&, pid_t)>& done,
                          const std::function<bool(const std::string&)>& failed) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    if (::chdir(folder.c_str()) != 0) std::_Exit(126);
    ::execve(argp[0], argp.data(), envp.data());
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
    if (done(text, pid)) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
    if (failed(text)) break;
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipe_fds[0]);
  if (seconds < 0) std::fprintf(stderr, "%s: no line:\n%s\n", label, text.c_str());
  return seconds;
}

// Whether `text` holds a line that begins with `prefix`.
inline bool has_line(const std::string& text, const std::string& prefix) {
  return text.starts_with(prefix) || text.find("\n" + prefix) != std::string::npos;
}

}  // namespace vo::bench
