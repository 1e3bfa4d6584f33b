// nginx on 127.0.0.1 serving a folder, the patch server of the benchmarks that run a check against
// real HTTP. Needs nginx on PATH (scripts/bench.sh installs it). Single-threaded use.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace vo::bench {

// A TCP port of 127.0.0.1 that was free a moment ago.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// nginx (4 workers, sendfile) serving `root` on 127.0.0.1 until the object goes; its
// configuration, pid file and logs live in `work`.
class Nginx {
 public:
  Nginx(const std::filesystem::path& root, const std::filesystem::path& work) : port_(free_port()) {
    const std::string tmp = (work / "tmp").string();
    std::string conf = "worker_processes 4; daemon off; pid " + (work / "nginx.pid").string() +
                       ";\nerror_log " + (work / "error.log").string() +
                       ";\nevents { worker_connections 256; }\n"
                       "http { access_log off; sendfile on; tcp_nopush on;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ") + kind + "_temp_path " + tmp + ";\n";
    }
    conf += "  server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + root.string() +
            "; } }\n";
    vo::testing::write_file(work / "nginx.conf", conf);
    std::filesystem::create_directories(work / "tmp");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-c", (work / "nginx.conf").c_str(), "-p", work.c_str(),
               static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Nginx() {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  const int port_;
  pid_t pid_ = -1;
};

}  // namespace vo::bench
