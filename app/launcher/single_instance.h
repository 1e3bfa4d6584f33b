// SingleInstance: one running launcher per user. The first start holds a lock file and listens on
// a Unix socket beside it; a later start finds the lock held, connects, hands its start over (its
// working folder and arguments) and ends, and the running instance is told.
//
// Files: <folder>/<bundle id>.lock and <folder>/<bundle id>.sock, where the folder is the user's
// runtime folder ($XDG_RUNTIME_DIR), else the user's private temporary folder. The lock is an
// flock on the lock file, which the system drops when its holder ends however it ends: a free lock
// beside a socket file means the socket is stale (its instance crashed), and the next start
// replaces it. The lock file itself is never removed, so every start locks the same file.
//
// Trust: the running instance hears only starts by its own user (the peer's user id from
// SO_PEERCRED); a connection from anyone else is closed unanswered. What a start hands over is
// read with a size and time limit and never acted on by this component. Every descriptor it holds
// is close-on-exec, so a restart by exec leaves neither the lock nor the socket behind.
//
// Threads: claim() on any thread (start-up calls it on the main thread). A running instance
// serves starts on a thread of its own; `on_start` runs there, one start at a time. Destroying it
// stops that thread (waiting for a start in hand), removes the socket and releases the lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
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

// Where the single-instance files live: $XDG_RUNTIME_DIR when it is an absolute path, else the
// user's private temporary folder.
std::filesystem::path instance_folder();

struct InstancePaths {
  std::filesystem::path lock;
  std::filesystem::path socket;
};
InstancePaths instance_paths(const std::filesystem::path& folder, std::string_view bundle_id);

class SingleInstance {
 public:
  using OnStart = std::function<void(SecondStart)>;

  // This process is the running instance (`running` set), or its start was handed over to the
  // running one (`running` empty).
  struct Claim {
    std::unique_ptr<SingleInstance> running;
  };

  // Takes the lock and listens, or hands `self` over to the instance that holds it. A start that
  // finds the lock held but no instance listening yet (one that is just starting or ending) tries
  // again for a few seconds. `accepted_uid` is the user whose starts are heard (this process's
  // user; tests pass another). Fails with a text when the files cannot be used or the running
  // instance does not take the start.
  static Result<Claim> claim(const InstancePaths& paths, const SecondStart& self, OnStart on_start,
                             uid_t accepted_uid);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(InstancePaths paths, int lock_fd, int listen_fd, int stop_fd, OnStart on_start,
                 uid_t accepted_uid);
  void serve();
  void serve_peer(int fd);

  const InstancePaths paths_;
  const int lock_fd_;    // holds the flock
  const int listen_fd_;  // the socket's listening end
  const int stop_fd_;    // an eventfd: readable once the instance is being destroyed
  const OnStart on_start_;
  const uid_t accepted_uid_;
  std::thread thread_;  // serve(), from construction to destruction
};

// The user id of the peer of a connected Unix socket, or the system's error.
Result<uid_t> peer_uid(int fd);

}  // namespace vo
