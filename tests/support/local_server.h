// LocalServer: a small HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client.
//
// It listens on a port chosen by the system, accepts any number of connections (one thread each),
// reads one request after another from each (keep-alive; a body only by Content-Length) and hands
// each to the test's handler, which writes whatever bytes it likes. The handler runs on the
// connection's thread, many at once; it must be safe for that. The destructor closes every
// connection, wakes handlers waiting in Conn::wait_for_stop and joins all threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vo::net::testing {

struct ServerRequest {
  std::string method;
  std::string target;  // the request line's target, e.g. "/data?x=1"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first value of header `name` (any letter case), or "" when absent.
  std::string header(std::string_view name) const;
};

class LocalServer;

// One accepted connection, as seen by a handler.
class Conn {
 public:
  // Writes all of `bytes`; false when the peer has gone.
  bool send(std::string_view bytes);
  // A whole reply with Content-Length.
  bool reply(int status, std::string_view body, std::string_view extra_headers = "");
  // Blocks until the server shuts down or `limit` has passed.
  void wait_for_stop(std::chrono::milliseconds limit);

 private:
  friend class LocalServer;
  Conn(LocalServer* server, int fd) : server_(server), fd_(fd) {}
  LocalServer* server_;
  int fd_;
};

class LocalServer {
 public:
  // Return false to close the connection after this request.
  using Handler = std::function<bool(const ServerRequest&, Conn&)>;

  explicit LocalServer(Handler handler);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path) const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  friend class Conn;
  void accept_loop();
  void serve(int fd);

  const Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};

  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;             // guarded by mu_
  std::vector<int> open_fds_;         // guarded by mu_: connections not yet closed
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
std::uint16_t closed_port();

}  // namespace vo::net::testing
