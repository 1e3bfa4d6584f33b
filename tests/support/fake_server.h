// FakePatchServer: one fake patch server (tests/fake_patch_server.py) for one test, run as a child
// process on 127.0.0.1 with a port chosen by the system. The test points its client at base_url(),
// makes the server misbehave with set_rule() and checks what the client asked for with log().
// Rule keys and log fields are described at the top of the script.
//
// Control calls go over their own short connections (plain sockets, not the client under test),
// so they never touch the client's connection cache. The child stops when the object goes, when
// its lifetime passes, or when this process dies (it watches the pipe on its standard input).
// Failures to start or to control the server throw std::runtime_error. Not thread-safe: one test
// thread drives it (the server itself serves any number of connections at once).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::testing {

// One entry of the server's request log.
struct ServedRequest {
  std::string method;
  std::string path;                  // the request target as sent, query included
  std::optional<std::string> range;  // the Range header, when sent
  int status = 0;
  std::uint64_t length = 0;  // the Content-Length the reply announced
  std::uint64_t sent = 0;    // body bytes actually written
  std::string rule;          // the rule's name (or position) that applied; "" when none
  bool aborted = false;      // the reply was cut by a fault or the client left
  double time = 0;           // seconds from the server's start to the request
  double duration = 0;       // seconds the reply took
};

class FakePatchServer {
 public:
  // Serves the tree `root` at "/". `lifetime_seconds` bounds the child's life whatever happens.
  explicit FakePatchServer(const std::filesystem::path& root, double lifetime_seconds = 300);
  ~FakePatchServer();
  FakePatchServer(const FakePatchServer&) = delete;
  FakePatchServer& operator=(const FakePatchServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing "/": a patch base.
  std::string base_url() const;
  // base_url() + "/" + `path` (a leading "/" of `path` is not doubled).
  std::string url(std::string_view path) const;

  // Adds a fault rule for `path` (exact, or a prefix when it ends in "*"); `rule` is a JSON object
  // of the other keys, e.g. R"({"status": 503, "count": 2})".
  void set_rule(std::string_view path, std::string_view rule = "{}");
  void clear_rules();
  // Serves the tree `root` below `prefix` ("/" replaces the main tree).
  void mount(std::string_view prefix, const std::filesystem::path& root);

  std::vector<ServedRequest> log() const;
  void clear_log();

  // One control request ("log", "rules", ...): the reply's body; throws unless the status is 200.
  std::string control(std::string_view method, std::string_view what,
                      std::string_view body = {}) const;

 private:
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // our end of the child's standard input; closing it stops the child
  std::uint16_t port_ = 0;
};

// Parses the log text (one JSON object per line). Throws on a malformed line.
std::vector<ServedRequest> parse_served_requests(std::string_view text);

}  // namespace vo::testing
