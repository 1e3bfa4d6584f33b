// ThreadPool: a queue of tasks served by up to `max_threads` threads, started on demand.
//
// The shell runs two of them: the asynchronous runtime (a few threads for short tasks that wait
// on nothing) and the blocking-task pool (many threads for work that blocks on disk or network).
// post() may be called from any thread, tasks included. A task that throws is caught and reported
// on standard error; it never ends the process. stop() (and destruction) stops the pool: queued
// tasks are dropped unrun (destroying what they hold, so responders inside them answer), running
// tasks are waited for. Never stop or destroy a pool from one of its own tasks, and destroy it
// only when no other thread can still post to it: two pools whose tasks post to each other are
// both stopped before either is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vo::shell {

class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`. Returns false (and drops the task) once the pool is stopping.
  bool post(std::function<void()> task);

  // Refuses further tasks, drops the queued ones and waits for the running ones. Later calls do
  // nothing.
  void stop();

  // Threads started so far (never more than max_threads).
  std::size_t threads() const;

 private:
  void worker();

  const std::string name_;
  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
};

}  // namespace vo::shell
