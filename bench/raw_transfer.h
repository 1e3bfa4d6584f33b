// The raw transfer that the whole-check benchmark takes as the network's floor: every file over
// one keep-alive HTTP/1.1 connection to 127.0.0.1, one after another, each body read straight
// from the socket into a 1 MiB buffer and written to its file in writes of 1 MiB. No parsing
// beyond the status line and Content-Length, no TLS, no copy but the kernel's. Single-threaded
// use; for a server that answers every request with 200 and a Content-Length (nginx).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vo::bench {

class RawTransfer {
 public:
  static constexpr std::size_t kWriteBytes = 1 << 20;

  explicit RawTransfer(int port) : buffer_(new char[kWriteBytes]) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawTransfer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawTransfer(const RawTransfer&) = delete;
  RawTransfer& operator=(const RawTransfer&) = delete;

  // GETs `path` and writes its body to `file` (created or truncated); false on any failure.
  bool fetch(const std::string& path, const std::filesystem::path& file) {
    if (fd_ < 0) return false;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    std::uint64_t length = 0;
    std::size_t fill = 0;  // body bytes already in buffer_, read along with the head
    if (!read_head(length, fill)) return false;
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return false;
    std::uint64_t left = length - fill;
    bool ok = true;
    while (ok && (left > 0 || fill > 0)) {
      while (left > 0 && fill < kWriteBytes) {
        const std::size_t want = std::min<std::uint64_t>(left, kWriteBytes - fill);
        const ssize_t n = ::recv(fd_, buffer_.get() + fill, want, 0);
        if (n <= 0) {
          ok = false;
          break;
        }
        fill += static_cast<std::size_t>(n);
        left -= static_cast<std::uint64_t>(n);
      }
      if (ok && fill > 0) ok = ::write(out, buffer_.get(), fill) == static_cast<ssize_t>(fill);
      fill = 0;
    }
    return ::close(out) == 0 && ok;
  }

 private:
  // Reads the reply's head; gives its Content-Length and leaves the body bytes that came with it
  // at the start of buffer_.
  bool read_head(std::uint64_t& length, std::size_t& fill) {
    std::string head;
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      head.append(chunk, static_cast<std::size_t>(n));
    }
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) return false;
    bool known = false;
    for (std::size_t at = head.find("\r\n") + 2; at < end;) {
      const std::size_t eol = head.find("\r\n", at);
      if (::strncasecmp(head.c_str() + at, "content-length:", 15) == 0) {
        length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
        known = true;
      }
      at = eol + 2;
    }
    if (!known) return false;
    std::string body = head.substr(end + 4);
    if (body.size() > length) return false;  // no next request was sent yet
    std::memcpy(buffer_.get(), body.data(), body.size());
    fill = body.size();
    return true;
  }

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace vo::bench
