#include "app/launcher/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "app/launcher/settings.h"
#include "base/env.h"
#include "base/text.h"

namespace vo {

namespace fs = std::filesystem;

namespace {

// How long a start waits for an instance that holds the lock but does not listen yet.
constexpr auto kClaimPatience = std::chrono::seconds(3);
constexpr auto kClaimRetry = std::chrono::milliseconds(50);
// How long either side waits for the other's bytes.
constexpr int kPeerTimeoutSeconds = 5;
constexpr std::string_view kTaken = "ok\n";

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

// Hands `message` to the instance listening at `path`. The error's errno tells a socket nobody
// listens on (ENOENT, ECONNREFUSED) from a running instance that did not take the start.
Status hand_over(const fs::path& path, std::string_view message) {
  auto address = socket_address(path);
  if (!address) return address.take_error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    const int why = errno;
    return path_error(path, why);
  }
  set_timeouts(fd.get());
  // A running instance that does not take the start closes the connection, before or after the
  // message arrived: either way the same answer.
  const bool sent = send_all(fd.get(), message) && ::shutdown(fd.get(), SHUT_WR) == 0;
  if (!sent || read_to_end(fd.get(), kTaken.size()) != kTaken) {
    return fail("the running launcher did not take the start");
  }
  return {};
}

// Binds and listens at `path`, replacing a stale socket file left there.
Result<Fd> listen_at(const fs::path& path) {
  auto address = socket_address(path);
  if (!address) return address.take_error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error(errno);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return path_error(path, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return path_error(path, errno);
  }
  return fd;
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

fs::path instance_folder() {
  if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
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
  const auto give_up = std::chrono::steady_clock::now() + kClaimPatience;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listening = listen_at(paths.socket);
      if (!listening) return listening.take_error();
      Fd stop(::eventfd(0, EFD_CLOEXEC));
      if (!stop.valid()) return os_error(errno);
      std::unique_ptr<SingleInstance> running(
          new SingleInstance(paths, lock.release(), listening->release(), stop.release(),
                             std::move(on_start), accepted_uid));
      return Claim{std::move(running)};
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return path_error(paths.lock, errno);
    Status handed = hand_over(paths.socket, message);
    if (handed) return Claim{};
    const int why = handed.failure().os_code();
    const bool nobody_listens = why == ENOENT || why == ECONNREFUSED;
    if (!nobody_listens || std::chrono::steady_clock::now() > give_up) {
      return handed.take_error();
    }
    std::this_thread::sleep_for(kClaimRetry);
  }
}

SingleInstance::SingleInstance(InstancePaths paths, int lock_fd, int listen_fd, int stop_fd,
                               OnStart on_start, uid_t accepted_uid)
    : paths_(std::move(paths)),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      stop_fd_(stop_fd),
      on_start_(std::move(on_start)),
      accepted_uid_(accepted_uid),
      thread_([this] { serve(); }) {}

SingleInstance::~SingleInstance() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  // The socket is ours while the lock is: remove it first, then let go of the lock.
  ::unlink(paths_.socket.c_str());
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::close(lock_fd_);
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.valid()) serve_peer(peer.get());
  }
}

void SingleInstance::serve_peer(int fd) {
  try {
    auto uid = peer_uid(fd);
    if (!uid || *uid != accepted_uid_) return;  // another user's start: closed unanswered
    set_timeouts(fd);
    const auto bytes = read_to_end(fd, kMaxHandOver);
    if (!bytes) return;
    auto start = decode_second_start(*bytes);
    if (!start) return;
    (void)send_all(fd, kTaken);
    on_start_(std::move(start).value());
  } catch (...) {
    // A failing callback must not end the listener: the next start is heard as well.
  }
}

}  // namespace vo
