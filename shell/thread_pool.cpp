/*
 * Runs posted tasks on threads that are started only when the idle ones cannot cover the queue.
 * post() queues a task under mu_ and wakes one worker, which takes the oldest task and runs it
 * with mu_ released, so a task may itself post. stop() sets the flag a worker checks on waking,
 * then joins the threads.
 */
#include "shell/thread_pool.h"

#include <cstdio>
#include <exception>

namespace vo::shell {

namespace {

// One line, whatever the exception's text holds.
void report(const std::string& pool, const char* what) {
  std::string line = "shell: a task of the " + pool + " failed: ";
  for (const char* p = what; *p; ++p) line += (*p == '\n' || *p == '\r') ? ' ' : *p;
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

ThreadPool::ThreadPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() {
  stop();
}

void ThreadPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    // A worker needs mu_ to leave its wait, so the join has to come after this block. A later call
    // finds both containers empty.
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();  // outside the lock: what the tasks held may post elsewhere
  for (std::thread& t : threads) t.join();
}

bool ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // With one idle thread, a first queued task starts no thread, but a second one queued before
    // that thread wakes does (1 < 2).
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { worker(); });
    }
  }
  wake_.notify_one();
  return true;
}

std::size_t ThreadPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void ThreadPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      report(name_, e.what());
    } catch (...) {
      report(name_, "unknown exception");
    }
    task = nullptr;  // release what the task held before taking the lock again
    lock.lock();
  }
}

}  // namespace vo::shell
