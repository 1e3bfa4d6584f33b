// TlsServer: an https server on 127.0.0.1 for tests of the HTTP client's TLS paths (redirects
// between schemes). It makes a fresh self-signed certificate for the address 127.0.0.1 when it
// starts and writes it to a PEM file that a client made with ClientOptions::ca_file trusts.
//
// It serves one connection at a time on its own thread: it reads one request head, hands the
// request target to the test's handler, writes the handler's bytes as the whole reply and closes
// the connection. The destructor stops the thread. Failures to start throw std::runtime_error.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vo::net::testing {

class TlsServer {
 public:
  // Maps a request target ("/x?y") to the raw reply: status line, headers, blank line, body.
  using Handler = std::function<std::string(const std::string& target)>;

  explicit TlsServer(Handler handler);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // "https://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path) const;
  // The PEM file of the server's certificate, its own trust anchor.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Requests answered so far.
  int requests() const { return requests_.load(); }

 private:
  struct Tls;
  void serve();

  const Handler handler_;
  std::unique_ptr<Tls> tls_;  // the OpenSSL context, key and certificate
  std::filesystem::path ca_file_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace vo::net::testing
