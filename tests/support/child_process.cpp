/*
 * Spawns a program as the leader of its own session, gathers its output from one pipe into a
 * growing buffer, and ends its process group with SIGKILL. The two waits, read_to_end and finish
 * all pull bytes through read_some, the one place that reads the pipe and notes its end. Searches
 * look at everything gathered so far, so text that one call read is still found by a later one.
 * Ending means kill_group, then reap; once reaped, both do nothing.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace vo::testing {

using std::chrono::milliseconds;

ChildProcess::ChildProcess(std::vector<std::string> args, Errors errors) {
  if (args.empty()) throw std::runtime_error("no program to start");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copy, so the child keeps its standard output while the
  // pipe's original descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (errors == Errors::kWithOutput) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session makes the child's pid its group id too, which kill_group relies on when it
  // signals -pid_.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // With the parent's write end closed, the pipe ends once every process holding a copy has closed
  // it.
  out_ = out[0];
  if (rc != 0) {
    ::close(out_);
    throw std::runtime_error("cannot start " + args[0]);
  }
}

ChildProcess::~ChildProcess() {
  end();
  ::close(out_);
}

bool ChildProcess::wait_for(std::string_view marker, milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (output_.find(marker) == std::string::npos) {
    if (!read_some(deadline)) return false;
  }
  return true;
}

bool ChildProcess::wait_for_line(std::string_view prefix, milliseconds bound) {
  // The line feed ties the match to a line's start: "port" is not found in "report". The first
  // line has none before it, hence the separate starts_with test.
  const std::string after_a_line_feed = "\n" + std::string(prefix);
  const auto deadline = Clock::now() + bound;
  while (!output_.starts_with(prefix) && output_.find(after_a_line_feed) == std::string::npos) {
    if (!read_some(deadline)) return false;
  }
  return true;
}

bool ChildProcess::read_to_end(Clock::time_point deadline) {
  while (read_some(deadline)) {
  }
  return eof_;
}

void ChildProcess::kill_group() {
  // Not yet reaped, the program keeps its pid, so the group cannot be another's.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

int ChildProcess::end() {
  kill_group();
  reap();
  return status_;
}

const std::string& ChildProcess::finish(milliseconds silence) {
  // Each read gets a fresh deadline, so a program that keeps writing can run far longer than
  // `silence`.
  while (read_some(Clock::now() + silence)) {
  }
  end();
  return output_;
}

bool ChildProcess::killed() const {
  return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
}

std::string ChildProcess::last_line() const {
  std::string_view text = output_;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const size_t start = text.rfind('\n');
  return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

bool ChildProcess::read_some(Clock::time_point deadline) {
  while (!eof_) {
    // Whole milliseconds only: 0.6 ms left counts as 0 and ends the wait.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  return false;
}

void ChildProcess::reap() {
  if (reaped_) return;
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace vo::testing
