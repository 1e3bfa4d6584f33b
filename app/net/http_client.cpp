// HttpClient on libcurl's multi interface, one transfer per multi handle.
//
// Connection reuse: libcurl does not support sharing its connection cache between threads that
// transfer at the same time, so the shared state keeps a pool of idle transfer handles instead
// (an easy handle and the multi handle that runs it and keeps its open connections between
// requests); a request takes one out of the pool (or makes a new one) for its whole run. DNS
// answers and TLS sessions are shared between all handles through one share handle guarded by one
// mutex per kind of data.
//
// The request's thread drives its transfer itself (perform, then wait for the socket at most
// kHaltPoll or until the stall limit), so that between two waits it can end a transfer that has
// moved nothing for the stall limit, or that its caller halts, whether or not bytes arrive.
#include "app/net/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <limits>
#include <mutex>
#include <string>

#include "app/net/url_check.h"
#include "base/file_io.h"
#include "base/text.h"

namespace vo::net {

namespace {

// libcurl's receive buffer when a request names none, and the least it takes.
constexpr std::uint64_t kCurlReadBuffer = 16 * 1024;
constexpr std::uint64_t kLeastRead = 1024;
// Idle transfer handles kept for reuse; more are cleaned up when they come back.
constexpr std::size_t kMaxIdleHandles = 16;
// TCP keep-alive on every connection: the first probe after this much silence, then one every
// kKeepAliveInterval, so that a peer that has gone away is noticed on an idle connection too.
constexpr long kKeepAliveIdleSeconds = 15;
constexpr long kKeepAliveIntervalSeconds = 5;

using Clock = std::chrono::steady_clock;

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

bool is_field_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Frees a header list at the end of a request.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The state of one transfer, reached from libcurl's callbacks.
struct Transfer {
  const Sink* sink = nullptr;
  int socket_receive_buffer = 0;  // SO_RCVBUF of the connection; 0: the system's, which grows
  Reply reply;                    // the head being read; the final one once `delivered`
  bool delivered = false;         // sink->on_reply has seen the final head
  bool stopped = false;           // a callback asked to stop
  std::exception_ptr exception;   // thrown by a callback; rethrown after the transfer
  Clock::time_point last_data;    // when a byte last moved either way (or the transfer began)
  curl_off_t sent = 0;            // bytes of the request body sent so far
  curl_off_t received = 0;        // bytes of the reply body received so far

  void moved() { last_data = Clock::now(); }

  // Hands the final head to the sink once; false when the transfer is to end.
  bool deliver() {
    if (delivered) return true;
    delivered = true;
    if (!sink->on_reply) return true;
    try {
      if (sink->on_reply(reply) == Flow::kStop) stopped = true;
    } catch (...) {
      exception = std::current_exception();
    }
    return !stopped && !exception;
  }
};

// A 3xx with a Location is followed by libcurl; its head is not the final one.
bool is_followed(const Reply& r) {
  if (r.status < 300 || r.status > 399) return false;
  const std::string* loc = r.header("location");
  return loc != nullptr && !loc->empty();
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->moved();
  if (t->delivered) return n;  // trailers after the body
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new status line: a redirect or 1xx came before
    t->reply = Reply{};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int status = 0;
      size_t i = 0;
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        status = status * 10 + (rest[i] - '0');
      }
      t->reply.status = status;
      t->reply.reason = std::string(trim(rest.substr(i)));
    }
    return n;
  }
  if (line.empty()) {  // end of a head
    if (t->reply.status < 200 || is_followed(t->reply)) return n;
    return t->deliver() ? n : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->reply.headers.empty()) {
    std::string& v = t->reply.headers.back().value;  // obsolete line folding
    v.append(" ").append(trim(line));
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->reply.headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->deliver()) return CURL_WRITEFUNC_ERROR;
  if (n == 0 || !t->sink->on_chunk) return n;
  try {
    if (t->sink->on_chunk(std::string_view(data, n)) == Flow::kStop) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    t->exception = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  t->moved();  // after the sink: time a sink spends (a rate limit's sleep) is no stall
  return n;
}

// The largest receive buffer the system lets a program set (net.core.rmem_max); 0 when it
// cannot be read. Read once: it is the machine's setting, not the request's.
std::uint64_t settable_receive_buffer() {
  static const std::uint64_t most = [] {
    const auto text = vo::read_whole_file("/proc/sys/net/core/rmem_max", 64);
    if (!text) return std::uint64_t{0};
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    return error == std::errc{} ? value : std::uint64_t{0};
  }();
  return most;
}

// A new connection's socket, before it connects: a receive buffer set here is also the window
// the connection offers the server from its first packet, and it no longer grows by itself. A
// buffer larger than the system lets a program set would be cut to its cap (Debian's default
// is 208 KiB), which at a fast limit and a long round trip would slow the transfer below its
// limit; such a buffer is left to grow by itself, and libcurl's limit on reads still holds.
int on_socket(void* user, curl_socket_t socket, curlsocktype purpose) {
  const auto* t = static_cast<const Transfer*>(user);
  const std::uint64_t most = settable_receive_buffer();
  const bool settable = most == 0 || static_cast<std::uint64_t>(t->socket_receive_buffer) <= most;
  if (purpose == CURLSOCKTYPE_IPCXN && t->socket_receive_buffer > 0 && settable) {
    // A failure leaves the system's buffer: the limit on reads still holds, with more ahead.
    (void)::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &t->socket_receive_buffer,
                       sizeof t->socket_receive_buffer);
  }
  return CURL_SOCKOPT_OK;
}

// Counts body bytes in both directions: any change is data that moved.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  if (received != t->received || sent != t->sent) {
    t->received = received;
    t->sent = sent;
    t->moved();
  }
  return 0;
}

// "30 s", or "300 ms" for a limit that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return vo::format("{} s", d.count() / 1000);
  return vo::format("{} ms", d.count());
}

// The kind of a failed transfer. `in_body`: the final head had arrived.
ErrorKind classify(CURLcode code, bool in_body, long redirects) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ErrorKind::kInvalidRequest;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return redirects > 0 ? ErrorKind::kProtocol : ErrorKind::kInvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::kProtocol;
    default:
      return in_body ? ErrorKind::kBody : ErrorKind::kProtocol;
  }
}

// Sets the method and body of `r` on `h`.
void set_method(CURL* h, const Request& r) {
  const bool has_body = r.body.has_value() && r.method != "HEAD";
  if (has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->data());
  }
  if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "POST") {
    if (!has_body) curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
}

// Room in `body` for `more` bytes, growing by doubling as a string does but never past `bound`,
// so that a body close to its bound costs its bound and not up to twice that. Requires size +
// more <= bound. (A string's own reserve() doubles too, so the new room is made in a fresh one.)
void make_room(std::string& body, std::size_t more, std::size_t bound) {
  const std::size_t need = body.size() + more;
  if (need <= body.capacity()) return;
  const std::size_t doubled = body.capacity() > bound / 2 ? bound : 2 * body.capacity();
  std::string grown;
  grown.reserve(std::max(need, doubled));
  grown.append(body);
  body.swap(grown);
}

// One transfer handle: an easy handle and the multi handle that runs it. The multi handle keeps
// the connections that its transfers opened.
struct TransferHandle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  static void destroy(TransferHandle h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }
};

}  // namespace

struct HttpClient::Shared {
  explicit Shared(ClientOptions o) : options(std::move(o)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    for (TransferHandle h : idle) TransferHandle::destroy(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  const ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one per kind of shared data

  std::mutex pool_mu;
  std::vector<TransferHandle> idle;  // guarded by pool_mu; handles with their open connections

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  // A transfer handle for one request; both parts null when none can be made.
  TransferHandle take() {
    {
      std::lock_guard<std::mutex> g(pool_mu);
      if (!idle.empty()) {
        TransferHandle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    TransferHandle h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      TransferHandle::destroy(h);
      return {};
    }
    return h;
  }
  // Returns a handle after a request; its connections stay open for the next one.
  void give_back(TransferHandle h) {
    curl_easy_reset(h.easy);
    {
      std::lock_guard<std::mutex> g(pool_mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    TransferHandle::destroy(h);
  }
};

namespace {

// How a transfer that the request's thread drove came to its end.
struct Run {
  CURLcode code = CURLE_OK;
  bool stalled = false;    // the stall limit passed without a byte moving
  bool timed_out = false;  // the request's own time-out passed
  bool halted = false;     // the request's halt predicate held
};

// Drives the easy handle on its multi handle until it is done, stalled, out of time or halted.
// The request's time-out is kept here on the steady clock, like the stall limit, rather than by
// the library's clock, which runs at a slightly different rate. The transfer is taken off the
// multi handle again in every case (a transfer cut short loses its connection).
Run drive(const TransferHandle& h, Transfer& t, const Request& request,
          std::chrono::milliseconds stall_limit) {
  using std::chrono::milliseconds;
  Run run;
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) {
    run.code = CURLE_OUT_OF_MEMORY;
    return run;
  }
  t.moved();
  const Clock::time_point start = t.last_data;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
      run.code = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      run.code = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) run.code = msg->data.result;
      }
      break;
    }
    if (request.halt && request.halt()) {
      run.halted = true;
      break;
    }
    const auto now = Clock::now();
    milliseconds wait = stall_limit - std::chrono::duration_cast<milliseconds>(now - t.last_data);
    if (wait <= milliseconds::zero()) {
      run.stalled = true;
      break;
    }
    if (request.timeout) {
      const auto left = *request.timeout - std::chrono::duration_cast<milliseconds>(now - start);
      if (left <= milliseconds::zero()) {
        run.timed_out = true;
        break;
      }
      wait = std::min(wait, left);
    }
    wait = std::clamp(wait, milliseconds(1), kHaltPoll);
    if (curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      run.code = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(h.multi, h.easy);
  return run;
}

}  // namespace

std::size_t receive_window_for(std::uint64_t rate) {
  constexpr std::uint64_t kLeast = 64 * 1024;
  // setsockopt takes an int, which the kernel doubles.
  constexpr std::uint64_t kMost = std::numeric_limits<int>::max() / 2;
  return static_cast<std::size_t>(std::clamp(rate, kLeast, kMost));
}

Header range_from(std::uint64_t first) {
  return {"Range", vo::format("bytes={}-", first)};
}

Header range_between(std::uint64_t first, std::uint64_t last) {
  return {"Range", vo::format("bytes={}-{}", first, last)};
}

const std::string* Reply::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidRequest:
      return "invalid request";
    case ErrorKind::kConnect:
      return "connect";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kProtocol:
      return "protocol";
    case ErrorKind::kStatus:
      return "status";
    case ErrorKind::kBody:
      return "body";
    case ErrorKind::kStopped:
      return "stopped";
    case ErrorKind::kTooLong:
      return "too long";
    case ErrorKind::kDecode:
      return "decode";
  }
  return "unknown";
}

Error status_error(const Reply& reply) {
  std::string text = vo::format("HTTP {}", reply.status);
  if (!reply.reason.empty()) text += " " + reply.reason;
  return Error(ErrorKind::kStatus, std::move(text), reply.status);
}

vo::Result<HttpClient> HttpClient::create(ClientOptions options) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);  // once, thread-safe
  if (global != CURLE_OK) {
    return fail(vo::format("http client: {}", curl_easy_strerror(global)));
  }
  if (options.stall_limit <= std::chrono::milliseconds::zero()) {
    return fail("http client: the stall limit must be positive");
  }
  auto shared = std::make_shared<Shared>(std::move(options));
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail("http client: cannot create the shared cache");
  CURLSHcode sc = CURLSHE_OK;
  auto set = [&](CURLSHoption opt, auto value) {
    if (sc == CURLSHE_OK) sc = curl_share_setopt(shared->share, opt, value);
  };
  set(CURLSHOPT_USERDATA, static_cast<void*>(shared.get()));
  set(CURLSHOPT_LOCKFUNC, &Shared::lock);
  set(CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (sc != CURLSHE_OK) {
    return fail(vo::format("http client: {}", curl_share_strerror(sc)));
  }
  return HttpClient(std::move(shared));
}

Result<Reply> HttpClient::stream(const Request& request, const Sink& sink) const {
  if (!is_token(request.method)) {
    return Error(ErrorKind::kInvalidRequest, vo::format("invalid method \"{}\"", request.method));
  }
  const auto scheme = sendable_url(request.url);
  if (!scheme) return Error(ErrorKind::kInvalidRequest, scheme.error());
  Slist headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  for (const Header& h : request.headers) {
    if (!is_token(h.name) || !is_field_value(h.value)) {
      return Error(ErrorKind::kInvalidRequest, vo::format("invalid header \"{}\"", h.name));
    }
    // "Name;" is libcurl's way to send an empty header ("Name:" would remove it).
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return Error(ErrorKind::kInvalidRequest, "out of memory");
    }
  }
  // Without these libcurl would add "Accept: */*" to every request, a form Content-Type to a POST
  // and, for a large body, wait for a "100 Continue" before sending it: a request carries exactly
  // the headers its caller gives. A caller's own Accept and Content-Type are kept.
  bool has_type = false, has_accept = false;
  for (const Header& h : request.headers) {
    has_type = has_type || equals_ignoring_ascii_case(h.name, "content-type");
    has_accept = has_accept || equals_ignoring_ascii_case(h.name, "accept");
  }
  if ((!has_type && !append("Content-Type:")) || (!has_accept && !append("Accept:")) ||
      !append("Expect:")) {
    return Error(ErrorKind::kInvalidRequest, "out of memory");
  }

  const TransferHandle handle = shared_->take();
  if (handle.easy == nullptr) return Error(ErrorKind::kInvalidRequest, "cannot create a transfer");
  CURL* h = handle.easy;

  Transfer t;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  const ClientOptions& options = shared_->options;
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, std::string(redirect_schemes(*scheme)).c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  set_method(h, request);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  std::size_t read_buffer = request.receive_buffer;
  if (request.max_receive_rate > 0) {
    // Of the window, what this side may hold ahead of the limit, half is the socket's buffer (a
    // quarter is asked for, which the kernel doubles for its own bookkeeping) and at most a
    // quarter libcurl's, which leaves room for the bytes on their way.
    const std::size_t window = receive_window_for(request.max_receive_rate);
    t.socket_receive_buffer = static_cast<int>(window / 4);
    // A pooled connection keeps the buffer it was opened with: this one is opened afresh, and not
    // kept for requests without a limit.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &on_socket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(
                         request.max_receive_rate, std::numeric_limits<curl_off_t>::max())));
    // libcurl waits after a read until the limit allows it: a read of no more than a second of
    // the limit keeps each wait short of the stall limit, however low the limit.
    const std::uint64_t a_second = std::max<std::uint64_t>(request.max_receive_rate, kLeastRead);
    read_buffer = static_cast<std::size_t>(std::min<std::uint64_t>(
        {read_buffer == 0 ? kCurlReadBuffer : read_buffer, window / 4, a_second}));
  }
  if (read_buffer > 0) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(read_buffer));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const Run run = drive(handle, t, request, options.stall_limit);
  CURLcode code = run.code;
  const bool ended = !run.stalled && !run.timed_out && !run.halted;
  if (ended && code == CURLE_OK && !t.delivered && !t.deliver() && !t.exception) {
    code = CURLE_WRITE_ERROR;
  }
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  std::string detail = errbuf[0] != '\0' ? std::string(trim(errbuf)) : curl_easy_strerror(code);
  shared_->give_back(handle);

  if (t.exception) std::rethrow_exception(t.exception);
  const int status = t.delivered ? t.reply.status : 0;
  if (run.halted) return Error(ErrorKind::kStopped, "transfer halted", status);
  if (run.timed_out) {
    return Error(ErrorKind::kTimeout,
                 vo::format("request timed out after {}", duration_text(*request.timeout)), status);
  }
  if (run.stalled) {
    return Error(ErrorKind::kTimeout,
                 vo::format("transfer stalled: no data for {}", duration_text(options.stall_limit)),
                 status);
  }
  if (t.stopped) return Error(ErrorKind::kStopped, "transfer stopped by the receiver", status);
  if (code != CURLE_OK) {
    return Error(classify(code, t.delivered, redirects), std::move(detail), status);
  }
  return std::move(t.reply);
}

Result<Response> HttpClient::fetch(const Request& request, std::size_t max_body) const {
  Response out;
  bool too_long = false;
  Sink sink;
  sink.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > max_body - out.body.size()) {
      too_long = true;
      return Flow::kStop;
    }
    make_room(out.body, chunk.size(), max_body);
    out.body.append(chunk);
    return Flow::kContinue;
  };
  Result<Reply> r = stream(request, sink);
  if (!r) {
    if (too_long) {
      return Error(ErrorKind::kTooLong, vo::format("body longer than {} bytes", max_body),
                   r.failure().status());
    }
    return r.failure();
  }
  static_cast<Reply&>(out) = std::move(r).value();
  return out;
}

}  // namespace vo::net
