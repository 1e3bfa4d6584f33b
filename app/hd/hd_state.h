// Hd: the shared state of the HD background downloader, made once at start-up and shared by
// handle between the application, the running game and the downloader thread. The application's
// end is not in it: the downloader is handed the application's stop signal (HdContext::stop).
//
// Thread safety: `target` and `wanted_map` have their own mutexes, held only to copy or replace
// the value; the flags and the rate are atomics and need no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vo {

class Store;

struct Hd {
  // What the downloader works on: set after each successful online check; emptied by an
  // install-folder move that takes the content away from the store's root (the downloader then
  // ends at its next look, and the next successful online check hands it the new store).
  struct Target {
    std::shared_ptr<Store> store;
    std::string patch_base;
  };

  explicit Hd(std::uint64_t start_rate) : rate(start_rate) {}
  Hd(const Hd&) = delete;
  Hd& operator=(const Hd&) = delete;

  std::mutex target_mutex;
  std::optional<Target> target;  // guarded by target_mutex

  // Transfer rate limit in bytes per second; 0 = no limit.
  std::atomic<std::uint64_t> rate;

  std::mutex wanted_map_mutex;
  std::optional<std::string> wanted_map;  // guarded by wanted_map_mutex; never cleared

  std::atomic<bool> paused{false};   // the user paused the background download
  std::atomic<bool> running{false};  // a downloader thread exists
  std::atomic<bool> stop{false};     // a check, a move or an uninstall is under way: idle
  // The downloader is inside a pass (choosing, fetching or installing a pack) and may write below
  // the store's root. Changed only by PassScope, on the downloader thread.
  std::atomic<bool> in_pass{false};

  // Marks the calling downloader thread as inside a pass for the life of the object, unless
  // `stop` is raised. `in_pass` is raised before `stop` is read (both sequentially consistent),
  // so whoever raises `stop` and then reads `in_pass` false knows that no pass runs and that none
  // begins until `stop` is cleared.
  class PassScope {
   public:
    explicit PassScope(Hd& hd) : hd_(hd) {
      hd_.in_pass.store(true);
      entered_ = !hd_.stop.load();
      if (!entered_) hd_.in_pass.store(false);
    }
    ~PassScope() {
      if (entered_) hd_.in_pass.store(false);
    }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;
    // False when `stop` was raised: the pass must not begin.
    bool entered() const { return entered_; }

   private:
    Hd& hd_;
    bool entered_ = false;
  };
};

}  // namespace vo
