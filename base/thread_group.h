// ThreadGroup: threads that their owner waits for before it takes down what they use.
//
// A thread that may run for a long time (a check, the HD downloader, a request of the game) is
// started through a group instead of being detached. When the application ends, it closes the
// group and waits, within a bound, until every thread's body has returned, then joins them: only
// then does it destroy what the threads use (the shell, the shared state, the HTTP library's
// globals, the process's static objects). A thread that outlasts the bound is never torn down;
// the owner ends the process at once instead (std::_Exit), with nothing destroyed under it.
//
// Thread safety: every member may be called from any thread at any time, a group's own threads
// included, except close_and_join(), which must not be called from one of the group's threads
// (it would wait for itself). A thread whose body has returned is joined by the next thread of
// the group to end, or by close_and_join(), so a long-running process does not gather them and
// start() never waits for a thread to exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vo {

// Starts `body` on a new thread: true when it started, false when it was refused (its owner is
// ending; `body` is destroyed unrun). Throws std::system_error when no thread can be started.
using StartThread = std::function<bool(std::function<void()> body)>;

// A StartThread whose threads are detached and never waited for: for tests and tools whose
// threads end before what they use. Never refuses.
bool start_detached(std::function<void()> body);

class ThreadGroup {
 public:
  ThreadGroup();
  // Closes the group and waits, without a bound, for every thread but the caller's own (when the
  // caller is one of the group's threads, its own thread is detached).
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a new thread of the group; false when the group is closed (`body` is then
  // destroyed unrun). An exception that escapes `body` is written to the log and ends only that
  // thread. Throws std::system_error when no thread can be started.
  bool start(std::function<void()> body);

  // A StartThread that starts threads of this group. It may outlive the group object (it then
  // refuses).
  StartThread starter() const;

  // Closes the group (every later start() refuses), waits until every body has returned or
  // `bound` has passed, and joins the threads whose bodies have returned. True when no thread is
  // left; false when some outlast the bound: they keep running, and everything they use must
  // stay alive, so the caller ends the process without destroying anything.
  bool close_and_join(std::chrono::milliseconds bound);

  // The number of threads whose bodies have not returned yet.
  std::size_t running() const;

 private:
  struct State;
  struct Start;
  static bool start_in(const std::shared_ptr<State>& state, std::function<void()> body);
  static void* thread_main(void* start);

  // Shared with every thread of the group, so that a thread that ends after the group object
  // (or that destroys it) still has the state it reports its end to.
  std::shared_ptr<State> state_;
};

}  // namespace vo
