#include "base/thread_group.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace vo {

// A group keeps no table of its threads. Each thread, once its body has returned, reports its
// end and joins the thread that reported before it; the group keeps only the last one to report,
// which the next one to end (or close_and_join) joins. So the starting thread (the game's requests
// start theirs on the main thread) only creates a thread, under no lock, and never waits for one
// to exit; and an ended thread's stack goes back to the C library as soon as the next thread
// ends, not at some later start.
struct ThreadGroup::State {
  std::mutex mu;
  std::condition_variable ended;  // notified each time a body has returned
  bool closed = false;            // guarded by mu
  bool abandoned = false;         // the group went while one of its own threads ran; guarded by mu
  std::size_t running = 0;        // bodies that have not returned; guarded by mu
  // The last thread to report its end and not yet joined; guarded by mu. Every thread that
  // reported before it has been joined, or is being joined by a thread that reported later.
  std::optional<pthread_t> last_ended;
};

namespace {

// The group whose body runs on this thread, if any.
thread_local const void* current_group = nullptr;

void run_body(std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log_line(vo::format("thread: uncaught exception: {}", escape_line_text(e.what())));
  } catch (...) {
    log_line("thread: uncaught exception");
  }
}

void* detached_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  run_body(*body);
  return nullptr;
}

// Starts `main(arg)` on a new joinable thread with the default attributes (the default stack
// size); throws std::system_error when it cannot.
pthread_t start_pthread(void* (*main)(void*), void* arg) {
  pthread_t thread;
  if (const int err = pthread_create(&thread, nullptr, main, arg); err != 0) {
    throw std::system_error(err, std::generic_category(), "cannot start a thread");
  }
  return thread;
}

}  // namespace

bool start_detached(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  const pthread_t thread = start_pthread(&detached_main, owned.get());
  owned.release();  // the thread owns it now
  pthread_detach(thread);
  return true;
}

// What a group's thread starts with.
struct ThreadGroup::Start {
  std::shared_ptr<State> state;
  std::function<void()> body;
};

void* ThreadGroup::thread_main(void* arg) {
  std::shared_ptr<State> state;
  {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    state = std::move(start->state);
    current_group = state.get();
    run_body(start->body);
    // What the body holds goes before its end is told.
  }
  current_group = nullptr;
  std::optional<pthread_t> before;
  bool detach = false;
  {
    std::lock_guard hold(state->mu);
    --state->running;
    if (state->abandoned) {
      detach = true;  // nobody will join it: the group went while it ran
    } else {
      before = std::exchange(state->last_ended, pthread_self());
    }
    state->ended.notify_all();
  }
  if (detach) pthread_detach(pthread_self());
  if (before) pthread_join(*before, nullptr);
  return nullptr;
}

bool ThreadGroup::start_in(const std::shared_ptr<State>& state, std::function<void()> body) {
  {
    std::lock_guard hold(state->mu);
    if (state->closed) return false;
    ++state->running;
  }
  auto start = std::make_unique<Start>(Start{state, std::move(body)});
  try {
    start_pthread(&ThreadGroup::thread_main, start.get());
  } catch (...) {
    std::lock_guard hold(state->mu);
    --state->running;
    state->ended.notify_all();
    throw;
  }
  start.release();  // the thread owns it now
  return true;
}

ThreadGroup::ThreadGroup() : state_(std::make_shared<State>()) {}

ThreadGroup::~ThreadGroup() {
  const bool on_own_thread = current_group == state_.get();
  std::optional<pthread_t> last;
  {
    std::unique_lock hold(state_->mu);
    state_->closed = true;
    const std::size_t own = on_own_thread ? 1 : 0;
    state_->ended.wait(hold, [&] { return state_->running == own; });
    // The caller's own thread, if any, ends later and is never joined: it detaches itself.
    state_->abandoned = on_own_thread;
    last = std::exchange(state_->last_ended, std::nullopt);
  }
  if (last) pthread_join(*last, nullptr);
}

bool ThreadGroup::start(std::function<void()> body) {
  return start_in(state_, std::move(body));
}

StartThread ThreadGroup::starter() const {
  return [state = state_](std::function<void()> body) { return start_in(state, std::move(body)); };
}

bool ThreadGroup::close_and_join(std::chrono::milliseconds bound) {
  std::optional<pthread_t> last;
  bool all_ended = false;
  {
    std::unique_lock hold(state_->mu);
    state_->closed = true;
    all_ended = state_->ended.wait_for(hold, bound, [&] { return state_->running == 0; });
    if (all_ended) last = std::exchange(state_->last_ended, std::nullopt);
  }
  // It joined every thread that ended before it, each the one before it in turn.
  if (last) pthread_join(*last, nullptr);
  return all_ended;
}

std::size_t ThreadGroup::running() const {
  std::lock_guard hold(state_->mu);
  return state_->running;
}

}  // namespace vo
