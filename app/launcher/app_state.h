// AppState: the application's shared state, created once at start-up and reachable from every
// command, thread and task for the life of the process.
//
// Thread safety: the store and game slots each have their own mutex, held only to copy, take or
// replace the handle (never across file or network work); `busy` is an atomic flag taken with one
// exchange, so of two concurrent takers exactly one wins. The check, the HD downloader and the
// game's request threads are started through `threads` and hold the state by handle; the
// application waits for them at its end (quit.h), so none outlives the shell or the state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "app/game/game.h"
#include "app/hd/hd_state.h"
#include "app/net/http_client.h"
#include "base/options.h"
#include "base/stop_signal.h"
#include "base/thread_group.h"

namespace vo {

class Store;

class AppState {
 public:
  AppState(std::shared_ptr<Hd> hd, net::HttpClient client, Options options)
      : hd(std::move(hd)), client(std::move(client)), options(std::move(options)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The content store opened by the last successful check, or null.
  std::shared_ptr<Store> store() const {
    std::lock_guard hold(store_mutex_);
    return store_;
  }
  void set_store(std::shared_ptr<Store> store) {
    std::lock_guard hold(store_mutex_);
    store_ = std::move(store);
  }
  // Empties the store slot; the Store closes when its last holder lets go.
  void release_store() { set_store(nullptr); }

  // The running game, or null.
  std::shared_ptr<Game> game() const {
    std::lock_guard hold(game_mutex_);
    return game_;
  }
  void set_game(std::shared_ptr<Game> game) {
    std::lock_guard hold(game_mutex_);
    game_ = std::move(game);
  }

  const std::shared_ptr<Hd> hd;
  const net::HttpClient client;
  // The environment's switches, read once at start (base/options.h).
  const Options options;
  // A check, an install-folder move or an uninstall is running.
  std::atomic<bool> busy{false};
  // The application's stop signal, raised once when it begins to end, before `threads` is closed
  // (quit.h); the check, the HD downloader, the game, the self-update and the test harness's
  // runners each hold a copy.
  StopSignal stop;
  // The threads that use this state: the check, the HD downloader, the game's requests. After
  // the fields they use, so that it is destroyed before them.
  ThreadGroup threads;

 private:
  mutable std::mutex store_mutex_;
  std::shared_ptr<Store> store_;
  mutable std::mutex game_mutex_;
  std::shared_ptr<Game> game_;
};

// Set once a launcher update has been installed; the application restarts when it is idle.
inline std::atomic<bool>& update_pending() {
  static std::atomic<bool> pending{false};
  return pending;
}

}  // namespace vo
