// Runs the fake patch server script as a child process and talks to its control interface.
#include "tests/support/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/json_reader.h"
#include "base/text.h"

extern char** environ;

namespace vo::testing {

namespace {

using Clock = std::chrono::steady_clock;
// The limits are for a server that hangs: a Python interpreter that starts, or answers a control
// request, on a machine loaded with parallel tests and builds may take seconds.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr int kControlTimeoutSeconds = 60;

// Reports errno as it stands at the call, so nothing that may change it should come between the
// failing call and this one.
[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error("fake patch server: " + what + ": " + std::strerror(errno));
}

// Reads the child's first line ("port N") within the start limit.
std::uint16_t read_port_line(int fd) {
  std::string line;
  const auto deadline = Clock::now() + kStartLimit;
  // The line may arrive in pieces, so reads are joined until a line feed shows up.
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      throw std::runtime_error("fake patch server: no port within " +
                               std::to_string(kStartLimit.count()) + " s");
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) fail_errno("poll");
    // A poll that timed out or was interrupted goes back to the top, where the deadline check
    // decides whether to throw.
    if (ready <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) throw std::runtime_error("fake patch server: exited before it printed its port");
    if (n < 0 && errno != EINTR) fail_errno("read");
    if (n > 0) line.append(buf, static_cast<size_t>(n));
  }
  if (line.rfind("port ", 0) != 0) throw std::runtime_error("fake patch server said: " + line);
  // stoi stops at the first character that is no digit: "port 8080\n" gives "8080\n" and then
  // 8080. Text without a leading number makes it throw its own exception.
  const int port = std::stoi(line.substr(5));
  if (port <= 0 || port > 65535) throw std::runtime_error("fake patch server: bad port " + line);
  return static_cast<std::uint16_t>(port);
}

// One HTTP/1.1 exchange on a fresh connection that the server closes after the reply.
std::pair<int, std::string> exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  // Closes the socket on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The limit holds for each single send or receive, not for the exchange as a whole; a reply that
  // trickles in can take longer.
  const timeval limit{kControlTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    fail_errno("connect");
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // could end the test process. A partial send counts as a failure too.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    fail_errno("send");
  }
  std::string reply;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The end of the stream marks the end of the reply, so Content-Length is not consulted. This
    // needs the "Connection: close" that control() sends.
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("recv");
    reply.append(buf, static_cast<size_t>(n));
  }
  const size_t head_end = reply.find("\r\n\r\n");
  const size_t space = reply.find(' ');
  if (head_end == std::string::npos || space == std::string::npos) {
    throw std::runtime_error("fake patch server: malformed control reply");
  }
  // In "HTTP/1.1 200 OK" the first space is at index 8, so atoi starts at 9 and stops after 200.
  // The 4 skips the blank line's "\r\n\r\n" to reach the body.
  return {std::atoi(reply.c_str() + space + 1), reply.substr(head_end + 4)};
}

std::string json_text(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// Called by read_map once per key of a log entry, and has to consume that key's value. Unknown
// keys are skipped, so the script can log more fields without breaking the tests.
bool read_entry_field(json::Reader& r, std::string_view key, ServedRequest& e) {
  std::uint64_t number = 0;
  if (key == "method") return r.read_string(e.method);
  if (key == "path") return r.read_string(e.path);
  if (key == "rule") return r.read_string(e.rule);
  if (key == "range") {
    // A null leaves the optional empty, which keeps "no Range header" apart from a header with
    // empty text.
    if (r.read_null()) {
      e.range.reset();
      return true;
    }
    e.range.emplace();
    return r.read_string(*e.range);
  }
  if (key == "status") {
    const bool ok = r.read_u64(number);
    e.status = static_cast<int>(number);
    return ok;
  }
  if (key == "length") return r.read_u64(e.length);
  if (key == "sent") return r.read_u64(e.sent);
  if (key == "time") return r.read_f64(e.time);
  if (key == "duration") return r.read_f64(e.duration);
  if (key == "aborted") {
    // The first letter alone settles the value; peek leaves it in place, and skip_value at the end
    // consumes the whole word.
    const char first = r.peek();
    if (first != 't' && first != 'f') return r.fail_invalid_type("a boolean");
    e.aborted = first == 't';
  }
  return r.skip_value();
}

}  // namespace

std::vector<ServedRequest> parse_served_requests(std::string_view text) {
  std::vector<ServedRequest> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a line feed is still parsed: `end` is npos, the line takes all that is
    // left, and `text` becomes empty to end the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty()) continue;
    json::Reader r(line);
    ServedRequest entry;
    const bool ok =
        json::read_map(r, [&](std::string_view key) { return read_entry_field(r, key, entry); });
    // finish() is asked as well, so that a line must hold its object and nothing after it.
    if (!ok || !r.finish()) {
      throw std::runtime_error("fake patch server log: " + r.error() + ": " + std::string(line));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

FakePatchServer::FakePatchServer(const std::filesystem::path& root, double lifetime_seconds) {
  int in[2], out[2];
  // Close-on-exec matters here: if the child inherited the write end of its own input pipe,
  // closing ours in stop() would never show it an end of input.
  if (::pipe2(in, O_CLOEXEC) != 0) fail_errno("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    fail_errno("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string lifetime = std::to_string(lifetime_seconds);
  std::vector<std::string> args = {VO_PYTHON3,     VO_FAKE_SERVER_SCRIPT, "--root",
                                   root.string(),  "--lifetime",          lifetime,
                                   "--stdin-watch"};
  // These pointers lead into the strings of `args`, which must stay alive and unchanged until
  // posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, VO_PYTHON3, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    ::close(stdin_fd_);
    // posix_spawn returns its error code instead of setting errno, and fail_errno reads errno.
    errno = rc;
    fail_errno("cannot start " VO_PYTHON3);
  }
  try {
    port_ = read_port_line(out[0]);
  } catch (...) {
    ::close(out[0]);
    // A constructor that throws gets no destructor call, so the child is ended here. port_ is
    // still 0, which makes stop() leave out the control request.
    stop();
    throw;
  }
  ::close(out[0]);  // the server writes nothing more
}

FakePatchServer::~FakePatchServer() {
  stop();
}

void FakePatchServer::stop() {
  // pid_ is set back to -1 at the end, so a second call neither closes the descriptor nor signals
  // a pid again.
  if (pid_ <= 0) return;
  if (port_ != 0) {
    try {
      control("POST", "stop");
    } catch (const std::exception&) {
      // Already gone, or not answering: closing its input and the kill below still end it.
    }
  }
  ::close(stdin_fd_);
  const auto deadline = Clock::now() + kStopLimit;
  int status = 0;
  // WNOHANG gives 0 while the child still runs. Its pid, once reaped, or an error ends the loop;
  // past the limit, SIGKILL and a blocking wait do.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string FakePatchServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakePatchServer::url(std::string_view path) const {
  // One leading slash is dropped at most: "/a/b" and "a/b" give the same URL, while "//a" keeps
  // its second slash.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base_url() + "/" + std::string(path);
}

std::string FakePatchServer::control(std::string_view method, std::string_view what,
                                     std::string_view body) const {
  // Content-Length is sent even for an empty body, as 0, so the server knows where the request
  // ends.
  std::string request = std::string(method) + " /__control/" + std::string(what) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n";
  request += body;
  auto [status, text] = exchange(port_, request);
  if (status != 200) {
    throw std::runtime_error("fake patch server: " + std::string(what) + ": HTTP " +
                             std::to_string(status) + ": " + text);
  }
  return text;
}

void FakePatchServer::set_rule(std::string_view path, std::string_view rule) {
  // The path goes in as the object's first member; the rule's own members follow it.
  const size_t open = rule.find('{');
  const size_t close = rule.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    throw std::invalid_argument("set_rule: not a JSON object: " + std::string(rule));
  }
  // With path "/x", the rule {"status": 503} is sent as {"path":"/x","status": 503}. For "{}" the
  // inner text is empty and the comma is left out, since {"path":"/x",} would not be valid JSON.
  std::string inner(rule.substr(open + 1, close - open - 1));
  const bool empty = inner.find_first_not_of(" \t\r\n") == std::string::npos;
  control("POST", "rules", "{\"path\":" + json_text(path) + (empty ? "" : "," + inner) + "}");
}

void FakePatchServer::clear_rules() {
  control("POST", "rules/clear");
}

void FakePatchServer::mount(std::string_view prefix, const std::filesystem::path& root) {
  control("POST", "mount",
          "{\"prefix\":" + json_text(prefix) + ",\"root\":" + json_text(root.string()) + "}");
}

std::vector<ServedRequest> FakePatchServer::log() const {
  // Entries are fetched anew on each call, and they cover what the server has logged by then; a
  // reply still under way may be absent.
  return parse_served_requests(control("GET", "log"));
}

void FakePatchServer::clear_log() {
  control("POST", "log/clear");
}

}  // namespace vo::testing
