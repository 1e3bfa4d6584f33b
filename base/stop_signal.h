// StopSignal: the application's one "it is ending" flag. The application owns one beside its
// thread group (AppState::stop, next to AppState::threads) and raises it once, where it begins to
// end, just before it closes the group (app/launcher/quit.h); every part that must then leave its
// work early holds a copy and asks it: the check (its CheckContext::halt), the HD downloader, the
// game's forwarded requests and streamed bodies, the self-update's download and the test
// harness's runners.
//
// A type of its own rather than the thread group's closed state: the group's state is behind its
// mutex, while the signal is asked for every piece a transfer receives and must cost one atomic
// load; the parts that ask it are also built and tested without a group (a test raises it while a
// transfer runs on a thread of its own); and raising the signal, which lets every thread leave its
// work, stays a step of its own before the group is closed and waited for.
//
// A StopSignal is a handle: its copies share one flag, so each holder keeps its own copy for as
// long as it needs one and sees a raise made through any other. A move is a copy, so no holder is
// ever left without a flag; a handle is bound to its flag for life (no assignment). A default-made
// signal has a flag of its own, not raised until it is raised through it or a copy.
//
// Thread safety: raise() and raised() may be called from any thread at any time, through the same
// handle or through copies. The flag is sequentially consistent: once raised() has returned true,
// everything the raising thread did before raise() is visible to the caller. A raise is for good.
#pragma once

#include <atomic>
#include <memory>

namespace vo {

class StopSignal {
 public:
  StopSignal() : raised_(std::make_shared<std::atomic<bool>>(false)) {}
  StopSignal(const StopSignal&) = default;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raises the signal: true for the one call that raised it, false when it was raised already.
  bool raise() noexcept { return !raised_->exchange(true); }

  // Whether the signal has been raised: one atomic load, no lock.
  bool raised() const noexcept { return raised_->load(); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free);

  // Shared by every copy; never null (no move empties it).
  const std::shared_ptr<std::atomic<bool>> raised_;
};

}  // namespace vo
