#include "base/thread_group.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace vo {

struct ThreadGroup::State {
  std::mutex mu;
  std::condition_variable ended;  // notified each time a body has returned
  bool closed = false;            // guarded by mu
  std::uint64_t next_id = 0;      // guarded by mu
  // Threads whose bodies have not returned yet, by id; guarded by mu.
  std::map<std::uint64_t, std::thread> running;
  // Threads whose bodies have returned and that nobody has joined yet; guarded by mu.
  std::vector<std::thread> finished;
};

namespace {

void run_body(std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log_line(vo::format("thread: uncaught exception: {}", escape_line_text(e.what())));
  } catch (...) {
    log_line("thread: uncaught exception");
  }
}

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

}  // namespace

bool start_detached(std::function<void()> body) {
  std::thread([body = std::move(body)]() mutable { run_body(body); }).detach();
  return true;
}

bool ThreadGroup::start_in(const std::shared_ptr<State>& state, std::function<void()> body) {
  // Threads whose bodies have returned are joined first: each join waits only for the thread's
  // exit.
  std::vector<std::thread> reaped;
  {
    std::lock_guard hold(state->mu);
    if (state->closed) return false;
    reaped.swap(state->finished);
  }
  join_all(reaped);

  std::lock_guard hold(state->mu);
  if (state->closed) return false;
  const std::uint64_t id = state->next_id++;
  // The new thread reports its end under the same mutex, so it cannot look for its entry before
  // the entry is there.
  state->running.emplace(id, std::thread([state, id, body = std::move(body)]() mutable {
                           run_body(body);
                           body = nullptr;  // what the body holds goes before its end is told
                           std::lock_guard end(state->mu);
                           auto node = state->running.extract(id);
                           if (!node.empty()) state->finished.push_back(std::move(node.mapped()));
                           state->ended.notify_all();
                         }));
  return true;
}

ThreadGroup::ThreadGroup() : state_(std::make_shared<State>()) {}

ThreadGroup::~ThreadGroup() {
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::thread> done;
  {
    std::unique_lock hold(state_->mu);
    state_->closed = true;
    auto only_self_left = [&] {
      for (const auto& [id, t] : state_->running) {
        if (t.get_id() != self) return false;
      }
      return true;
    };
    state_->ended.wait(hold, only_self_left);
    for (auto& [id, t] : state_->running) t.detach();  // the caller's own thread, if any
    done.swap(state_->finished);
  }
  join_all(done);
}

bool ThreadGroup::start(std::function<void()> body) {
  return start_in(state_, std::move(body));
}

StartThread ThreadGroup::starter() const {
  return [state = state_](std::function<void()> body) { return start_in(state, std::move(body)); };
}

bool ThreadGroup::close_and_join(std::chrono::milliseconds bound) {
  std::vector<std::thread> done;
  bool all_ended = false;
  {
    std::unique_lock hold(state_->mu);
    state_->closed = true;
    all_ended = state_->ended.wait_for(hold, bound, [&] { return state_->running.empty(); });
    done.swap(state_->finished);
  }
  join_all(done);
  return all_ended;
}

std::size_t ThreadGroup::running() const {
  std::lock_guard hold(state_->mu);
  return state_->running.size();
}

}  // namespace vo
