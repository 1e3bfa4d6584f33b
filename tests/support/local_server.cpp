/*
 * Serves test handlers over plain blocking sockets: one thread accepts connections and starts a
 * further thread for each, which alternates between parsing a request and calling the handler
 * until the peer leaves or the handler returns false. The accept thread, the connection threads
 * and the destructor share the stop flag, the open descriptors and the thread list, under one
 * mutex. Shutdown sets the flag and shuts the sockets down to wake blocked threads, then joins the
 * accept thread before the connection threads.
 */
#include "tests/support/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/text.h"

namespace vo::net::testing {

namespace {

// Port 0 lets the system pick a free port, which getsockname then reads back. The socket is bound
// but not yet listening, and the caller owns the descriptor.
int listen_on_loopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::string ServerRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (vo::equals_ignoring_ascii_case(n, name)) return v;
  }
  return "";
}

bool Conn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Conn::reply(int status, std::string_view body, std::string_view extra_headers) {
  // Each line in `extra_headers` must bring its own line end, e.g. "X-A: 1\r\n", because only the
  // blank line is added after it.
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     " Test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                     std::string(extra_headers) + "\r\n";
  return send(head + std::string(body));
}

void Conn::wait_for_stop(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(server_->mu_);
  // Waiting releases mu_, and the predicate makes a call after the stop return at once.
  server_->stop_cv_.wait_for(lock, limit, [&] { return server_->stopping_; });
}

LocalServer::LocalServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = listen_on_loopback(&port_);
  if (::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("listen");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

LocalServer::~LocalServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Only shut down here, which ends a blocked recv; each connection's own thread closes its
    // descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the accept thread has ended, nothing adds to threads_ any more.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Joined outside the lock, since serve() needs mu_ to finish.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::string LocalServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LocalServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A connection accepted while the stop began missed the destructor's pass over open_fds_, so
    // its thread could block in recv and hang the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

// Reads one request from `fd` into `req`; `buf` holds bytes already read past the last one.
// False when the peer closed the connection first.
bool read_request(int fd, std::string& buf, ServerRequest& req) {
  auto fill = [&]() {
    char chunk[16384];
    ssize_t n;
    do n = ::recv(fd, chunk, sizeof chunk, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string_view head(buf.data(), end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  req.method = std::string(line.substr(0, sp1));
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
  }
  // `head` and `line` point into `buf` and are dead after this; what is needed was copied into
  // `req`.
  buf.erase(0, end + 4);
  // Without the header this parses "" to 0, so the request has no body.
  const size_t length = std::strtoull(req.header("content-length").c_str(), nullptr, 10);
  while (buf.size() < length) {
    if (!fill()) return false;
  }
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

}  // namespace

void LocalServer::serve(int fd) {
  Conn conn(this, fd);
  std::string buf;
  for (bool keep = true; keep;) {
    ServerRequest req;
    keep = read_request(fd, buf, req) && handler_(req, conn);
  }
  // Removed and closed under one lock, so the destructor cannot shut down a descriptor number that
  // has been reused.
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
}

std::uint16_t closed_port() {
  std::uint16_t port = 0;
  int fd = listen_on_loopback(&port);
  ::close(fd);
  return port;
}

}  // namespace vo::net::testing
