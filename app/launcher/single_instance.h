// SingleInstance: one running launcher per user. The first start holds a lock file and listens on
// a Unix socket beside it; a later start finds the lock held, connects, hands its start over (its
// working folder and arguments) and ends, and the running instance is told.
//
// Files: <folder>/<bundle id>.lock and <folder>/<bundle id>.sock, where the folder is the user's
// runtime folder ($XDG_RUNTIME_DIR) when it is a folder of this user that nobody else may write
// to, else the user's private temporary folder. The lock is an flock on the lock file, which the
// system drops when its holder ends however it ends: a free lock beside a socket file means the
// socket is stale (its instance crashed), and the next start replaces it. The lock file itself is
// never removed, so every start locks the same file.
//
// Trust: the running instance hears only starts by its own user (the peer's user id from
// SO_PEERCRED); a connection from anyone else is closed unanswered. A start hands itself only to a
// listener of its own user: one of another user gets nothing, and the start runs on its own. What
// a start hands over is read with a size and time limit and never acted on by this component.
// Every descriptor it holds is close-on-exec, so a restart by exec leaves neither the lock nor the
// socket behind.
//
// Ending: an instance that begins to quit calls stop_taking(), which removes the socket and
// releases the lock at once; a start that reaches it then, or finds nobody listening, tries again
// and runs as the instance itself. A start counts as handed over only when `on_start` took it.
//
// Threads: claim() on any thread (start-up calls it on the main thread). A running instance
// serves starts on a thread of its own, every connection side by side, so a slow or silent one
// holds up no other; `on_start` runs there, one start at a time. stop_taking() on any thread.
// Destroying it stops taking starts (as stop_taking() does), then stops that thread, waiting for
// an `on_start` in hand.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace vo {

// What a start hands over.
struct SecondStart {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const SecondStart&) const = default;
};

// The most a hand-over may hold.
inline constexpr std::size_t kMaxHandOver = 64 * 1024;

// The bytes of a hand-over: the working folder, then each argument, each followed by a NUL byte.
std::string encode_second_start(const SecondStart& start);
// Reads them back; refuses an empty or oversized hand-over and one whose last field lacks its NUL.
Result<SecondStart> decode_second_start(std::string_view bytes);

// Where the single-instance files live: `runtime_dir` ($XDG_RUNTIME_DIR, base/options.h) when it
// is an absolute path naming a folder (not a link) owned by this user that neither group nor
// others may write to, else the user's private temporary folder (settings.h: private_temp_dir).
std::filesystem::path instance_folder(const std::optional<std::string>& runtime_dir);

struct InstancePaths {
  std::filesystem::path lock;
  std::filesystem::path socket;
};
InstancePaths instance_paths(const std::filesystem::path& folder, std::string_view bundle_id);

class SingleInstance {
 public:
  // Told of a start handed to this instance; true when it took the start, false when it no longer
  // takes starts (the sender then tries again). May wait a little (for the application's main
  // thread), never for long.
  using OnStart = std::function<bool(SecondStart)>;

  // This process is the running instance (`running` set); or its start was handed over to the
  // running one (`running` empty, `alone` empty); or it runs as the only instance without this
  // component (`alone` says why: the listener is another user's, or the lock stayed held with
  // nobody listening).
  struct Claim {
    std::unique_ptr<SingleInstance> running;
    std::string alone;
  };

  // Takes the lock and listens, or hands `self` over to the instance that holds it. A start that
  // finds the lock held and no instance that takes it (one that is just starting or ending) tries
  // again for a few seconds. `accepted_uid` is the user whose starts are heard and whose listener
  // a start hands itself to (this process's user; tests pass another). Fails with a text when the
  // files cannot be used or the running instance kept refusing the start.
  static Result<Claim> claim(const InstancePaths& paths, const SecondStart& self, OnStart on_start,
                             uid_t accepted_uid);

  // Stops taking starts, for an instance that has begun to quit: removes the socket, releases the
  // lock, and lets every start not yet taken go unanswered (its sender tries again and finds the
  // lock free). Does not wait for the serving thread. Any thread; later calls do nothing.
  void stop_taking();
  // Whether starts are still taken (stop_taking() has not been called). Any thread.
  bool taking() const { return taking_.load(std::memory_order_acquire); }

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  struct Peer;

  SingleInstance(InstancePaths paths, int lock_fd, int listen_fd, int wake_fd, OnStart on_start,
                 uid_t accepted_uid);
  void serve();
  // Takes every connection waiting on the listener; another user's is closed at once.
  void accept_peers(std::list<Peer>& peers);
  // Reads what the peer has sent; true when it is done with (answered, refused or broken).
  bool read_peer(Peer& peer);
  void answer(Peer& peer);

  const InstancePaths paths_;
  std::mutex stop_mu_;  // guards lock_fd_ across stop_taking() calls
  int lock_fd_;         // holds the flock; -1 once stop_taking() released it
  int listen_fd_;       // the socket's listening end; the serving thread closes it at a stop
  const int wake_fd_;   // an eventfd: readable when stop_taking() or the destructor ran
  const OnStart on_start_;
  const uid_t accepted_uid_;
  std::atomic<bool> taking_{true};
  std::atomic<bool> stopping_{false};  // the instance is being destroyed
  std::thread thread_;                 // serve(), from construction to destruction
};

// The user id of the peer of a connected Unix socket, or the system's error.
Result<uid_t> peer_uid(int fd);

}  // namespace vo
