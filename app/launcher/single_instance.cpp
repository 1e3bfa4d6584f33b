#include "app/launcher/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "app/launcher/settings.h"
#include "base/text.h"

namespace vo {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long a start tries again while the lock is held and no instance takes the start.
constexpr auto kClaimPatience = std::chrono::seconds(3);
constexpr auto kClaimRetry = std::chrono::milliseconds(50);
// How long either side waits for the other's bytes.
constexpr int kPeerTimeoutSeconds = 5;
// The most connections a running instance holds at once; a new one beyond it closes the oldest.
constexpr std::size_t kMaxPeers = 64;
constexpr std::string_view kTaken = "ok\n";
constexpr std::string_view kAlone = "starting as the only instance";

// "<path>: <description> (os error N)", keeping the error's kind and code.
Error path_error(const fs::path& path, int errno_value) {
  const Error error = os_error(errno_value);
  return error.reworded(vo::format("{}: {}", path.string(), error.text()));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    return fail(vo::format("{}: the path is too long for a socket", text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeouts(int fd) {
  const timeval limit{kPeerTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer ends its side, at most `limit` bytes (one more tells that it sent too
// much); nullopt on a time-out or an error.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() <= limit) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// What became of a start offered to the instance listening at the socket.
struct Offer {
  enum class Outcome {
    taken,           // the running instance took it
    nobody_listens,  // no listener (ENOENT, ECONNREFUSED): an instance just starting or ending
    not_taken,       // a listener that did not take it: one that is ending, or refuses it
    foreign,         // the listener is another user's: it was sent nothing
  };
  Outcome outcome;
  std::string why;  // for nobody_listens and foreign
};

// Offers `message` to the instance listening at `path`, after making sure that the listener is
// the user `uid`. Fails only when the socket cannot be used at all.
Result<Offer> hand_over(const fs::path& path, std::string_view message, uid_t uid) {
  auto address = socket_address(path);
  if (!address) return address.take_error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error(errno);
  set_timeouts(fd.get());  // a connect to a listener whose queue is full waits no longer either
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    const int why = errno;
    if (why == ENOENT || why == ECONNREFUSED) {
      return Offer{Offer::Outcome::nobody_listens,
                   vo::format("{}: nobody listens ({})", path.string(), os_error(why).text())};
    }
    if (why == EAGAIN || why == ETIMEDOUT || why == EINTR)
      return Offer{Offer::Outcome::not_taken, {}};
    return path_error(path, why);
  }
  // Nothing goes to a listener before it is known to be this user's own.
  auto listener = peer_uid(fd.get());
  if (!listener) {
    return Offer{Offer::Outcome::foreign, vo::format("{}: the listener's user cannot be told ({})",
                                                     path.string(), listener.error())};
  }
  if (*listener != uid) {
    return Offer{Offer::Outcome::foreign, vo::format("{}: the listener is another user's (uid {})",
                                                     path.string(), *listener)};
  }
  // A running instance that does not take the start closes the connection, before or after the
  // message arrived: either way the same answer.
  const bool sent = send_all(fd.get(), message) && ::shutdown(fd.get(), SHUT_WR) == 0;
  if (!sent || read_to_end(fd.get(), kTaken.size()) != kTaken) {
    return Offer{Offer::Outcome::not_taken, {}};
  }
  return Offer{Offer::Outcome::taken, {}};
}

// Binds and listens at `path`, replacing a stale socket file left there. The listening end does
// not block: the serving thread waits in poll() alone.
Result<Fd> listen_at(const fs::path& path) {
  auto address = socket_address(path);
  if (!address) return address.take_error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return os_error(errno);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return path_error(path, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return path_error(path, errno);
  }
  return fd;
}

// Whether `folder` is a folder (not a link) of the user `uid` that neither group nor others may
// write to: nobody else can remove or replace what is made in it.
bool is_safe_runtime_folder(const fs::path& folder, uid_t uid) {
  struct stat st;
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string encode_second_start(const SecondStart& start) {
  std::string out = start.cwd;
  out.push_back('\0');
  for (const std::string& a : start.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

Result<SecondStart> decode_second_start(std::string_view bytes) {
  if (bytes.empty()) return fail("empty hand-over");
  if (bytes.size() > kMaxHandOver) {
    return fail(vo::format("a hand-over of more than {} bytes", kMaxHandOver));
  }
  if (bytes.back() != '\0') return fail("the hand-over's last field does not end");
  SecondStart start;
  bool first = true;
  while (!bytes.empty()) {
    const std::size_t nul = bytes.find('\0');
    std::string field(bytes.substr(0, nul));
    if (first) {
      start.cwd = std::move(field);
      first = false;
    } else {
      start.args.push_back(std::move(field));
    }
    bytes.remove_prefix(nul + 1);
  }
  return start;
}

fs::path instance_folder(const std::optional<std::string>& runtime_dir) {
  if (const auto& runtime = runtime_dir;
      runtime && fs::path(*runtime).is_absolute() && is_safe_runtime_folder(*runtime, ::getuid())) {
    return *runtime;
  }
  return private_temp_dir();
}

InstancePaths instance_paths(const fs::path& folder, std::string_view bundle_id) {
  const std::string name(bundle_id);
  return {folder / (name + ".lock"), folder / (name + ".sock")};
}

Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return os_error(errno);
  return cred.uid;
}

Result<SingleInstance::Claim> SingleInstance::claim(const InstancePaths& paths,
                                                    const SecondStart& self, OnStart on_start,
                                                    uid_t accepted_uid) {
  Fd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return path_error(paths.lock, errno);
  const std::string message = encode_second_start(self);
  const auto give_up = Clock::now() + kClaimPatience;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listening = listen_at(paths.socket);
      if (!listening) return listening.take_error();
      Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake.valid()) return os_error(errno);
      std::unique_ptr<SingleInstance> running(
          new SingleInstance(paths, lock.release(), listening->release(), wake.release(),
                             std::move(on_start), accepted_uid));
      return Claim{std::move(running), {}};
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return path_error(paths.lock, errno);
    auto offer = hand_over(paths.socket, message, accepted_uid);
    if (!offer) return offer.take_error();
    switch (offer->outcome) {
      case Offer::Outcome::taken:
        return Claim{};
      case Offer::Outcome::foreign:
        return Claim{nullptr, vo::format("{}: {}", offer->why, kAlone)};
      case Offer::Outcome::nobody_listens:
      case Offer::Outcome::not_taken:
        break;  // an instance that is starting or ending: its lock is free soon, or it listens
    }
    if (Clock::now() > give_up) {
      if (offer->outcome == Offer::Outcome::nobody_listens) {
        return Claim{nullptr, vo::format("{}: {}", offer->why, kAlone)};
      }
      return fail("the running launcher did not take the start");
    }
    std::this_thread::sleep_for(kClaimRetry);
  }
}

// A connection in hand: what it has sent so far, and until when it may take to send the rest.
struct SingleInstance::Peer {
  Fd fd;
  std::string bytes;
  Clock::time_point deadline;
};

SingleInstance::SingleInstance(InstancePaths paths, int lock_fd, int listen_fd, int wake_fd,
                               OnStart on_start, uid_t accepted_uid)
    : paths_(std::move(paths)),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      on_start_(std::move(on_start)),
      accepted_uid_(accepted_uid),
      thread_([this] { serve(); }) {}

void SingleInstance::stop_taking() {
  std::lock_guard hold(stop_mu_);
  if (lock_fd_ < 0) return;
  taking_.store(false, std::memory_order_release);
  // The socket is ours while the lock is: remove it first, then let go of the lock, so that the
  // next start either finds nobody listening or takes the lock.
  ::unlink(paths_.socket.c_str());
  ::close(std::exchange(lock_fd_, -1));
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

SingleInstance::~SingleInstance() {
  stop_taking();
  stopping_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_fd_);
}

void SingleInstance::serve() {
  std::list<Peer> peers;  // oldest first
  std::vector<pollfd> fds;
  for (;;) {
    if (stopping_.load(std::memory_order_acquire)) return;
    if (!taking() && listen_fd_ >= 0) {
      // Ending: nothing more is heard, and the starts in hand go unanswered (they try again).
      ::close(std::exchange(listen_fd_, -1));
      peers.clear();
    }
    fds.assign({{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}});  // a negative fd is skipped
    for (const Peer& p : peers) fds.push_back({p.fd.get(), POLLIN, 0});
    int timeout = -1;
    if (!peers.empty()) {
      auto first = peers.front().deadline;
      for (const Peer& p : peers) first = std::min(first, p.deadline);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
      continue;  // the flags above decide
    }
    // The peers first, by their place in `fds`, before new ones join the list.
    std::size_t at = 2;
    const auto now = Clock::now();
    for (auto it = peers.begin(); it != peers.end(); ++at) {
      const bool done = (fds[at].revents != 0 && read_peer(*it)) || now >= it->deadline;
      it = done ? peers.erase(it) : std::next(it);
    }
    if (fds[1].revents != 0) accept_peers(peers);
  }
}

void SingleInstance::accept_peers(std::list<Peer>& peers) {
  for (;;) {
    Fd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // none left (EAGAIN), or nothing to take now
    }
    auto uid = peer_uid(peer.get());
    if (!uid || *uid != accepted_uid_) continue;  // another user's start: closed unanswered
    if (peers.size() >= kMaxPeers) peers.pop_front();
    peers.push_back(
        {std::move(peer), {}, Clock::now() + std::chrono::seconds(kPeerTimeoutSeconds)});
  }
}

bool SingleInstance::read_peer(Peer& peer) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(peer.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      peer.bytes.append(buf, static_cast<std::size_t>(n));
      if (peer.bytes.size() > kMaxHandOver) return true;  // too much: closed unanswered
      continue;
    }
    if (n == 0) {
      answer(peer);
      return true;
    }
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;  // the rest is still to come, or it broke
  }
}

void SingleInstance::answer(Peer& peer) {
  try {
    auto start = decode_second_start(peer.bytes);
    if (!start || !taking()) return;
    if (on_start_(std::move(start).value())) {
      (void)::send(peer.fd.get(), kTaken.data(), kTaken.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  } catch (...) {
    // A failing callback takes nothing and must not end the listener: the next start is heard.
  }
}

}  // namespace vo
