// A program that a test starts, watches and kills: it runs in a process group (and session) of its
// own, its standard output comes back through a pipe that the test reads as it chooses, and its
// standard error goes the same way or is dropped. When the object goes, the whole group is killed
// with SIGKILL and the program reaped, so nothing it started (a runner's threads' children,
// WebKit's helper processes) outlives the test, however the test left it.
//
// One thread at a time per object; objects of other threads are independent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vo::testing {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Errors { kWithOutput, kDropped };

  // Starts args[0] (a path) with `args` and the caller's environment; throws std::runtime_error
  // when it cannot be started.
  ChildProcess(std::vector<std::string> args, Errors errors);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until the output holds `marker`, the output ends or `bound` passes (a bound for a
  // program that hangs, far above what a sound run needs); true when seen.
  bool wait_for(std::string_view marker, std::chrono::milliseconds bound);
  // The same for a line of the output that begins with `prefix`.
  bool wait_for_line(std::string_view prefix, std::chrono::milliseconds bound);
  // Reads until the output ends (true) or `deadline` passes (false), so that the program never
  // waits on a full pipe meanwhile.
  bool read_to_end(Clock::time_point deadline);

  // SIGKILL to the whole group; nothing once the program has been reaped.
  void kill_group();
  // Kills whatever is left of the group and reaps the program: its wait status.
  int end();
  // Reads to the end of the output, giving up after `silence` without a byte (a program that
  // hangs), then `end`: the whole output.
  const std::string& finish(std::chrono::milliseconds silence);

  // Whether the program was reaped after SIGKILL ended it.
  bool killed() const;
  const std::string& output() const { return output_; }
  // The last line of the output, without its line feed.
  std::string last_line() const;

 private:
  // One read of what is there, waiting until `deadline`: false at the end of the output or when
  // the deadline has passed.
  bool read_some(Clock::time_point deadline);
  void reap();

  pid_t pid_ = -1;      // also the group's id
  int out_ = -1;        // the read end of the output's pipe
  std::string output_;  // everything read so far
  bool eof_ = false;
  bool reaped_ = false;
  int status_ = 0;  // the wait status, once reaped
};

}  // namespace vo::testing
