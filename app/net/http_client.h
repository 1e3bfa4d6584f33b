// HttpClient: the launcher's one blocking HTTP client, shared by every area that talks to a server
// (news and status, the check, pack downloads, repair, the HD downloader, forwarding of the game's
// requests).
//
// Every request carries the launcher's User-Agent (kUserAgent) and has a connect time-out of 10 s;
// there is no overall time-out unless the request sets one. A transfer that moves no byte either
// way for the client's stall limit (kStallLimit, 30 s, unless the client was made with another)
// fails as a time-out, and idle connections are probed with TCP keep-alive, so that a server that
// stops sending without closing never holds a request for ever. Only absolute http and https URLs
// with a host are sent (url_check.h); redirects are followed (at most 10, to http or https from an
// http URL, to https only from an https one), and TLS peers are verified.
//
// A failed request is a value: net::Error names what went wrong (ErrorKind) and carries a plain
// description for messages. Callers branch on the kind, never on the text. Three groups matter:
//   - no connection or a time-out (kConnect, kTimeout): Error::offline() is true;
//   - a reply arrived and its status was refused (kStatus, made by callers with status_error());
//   - the body failed after the reply's head (kBody, kStopped, kTooLong, kDecode, and a kTimeout
//     whose status is not 0).
//
// Thread safety: HttpClient is a cheap handle; copies share one connection cache (pooled transfer
// handles that keep their connections open) and one DNS and TLS session cache. Any number of
// threads may issue requests at the same time, on the same object or on copies, without external
// locking. Each request runs entirely on the calling thread, callbacks included.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/version.h"

namespace vo::net {

// Time allowed to establish a connection (TCP and TLS), per request.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
// Redirects followed per request before it fails with kProtocol.
inline constexpr int kMaxRedirects = 10;
// How long a transfer may move no byte, sent or received, before it fails with kTimeout.
inline constexpr std::chrono::milliseconds kStallLimit{30'000};
// How often a running request asks its halt predicate when no byte arrives.
inline constexpr std::chrono::milliseconds kHaltPoll{50};

// Settings of a client and all its copies.
struct ClientOptions {
  // A request that has sent and received nothing for this long (from its start, or from its last
  // byte) fails with kTimeout, "transfer stalled: no data for {}". Tests shorten it.
  std::chrono::milliseconds stall_limit = kStallLimit;
  // A file of trusted certificate authorities (PEM) instead of the system's; empty: the system's.
  // For tests that run a TLS server of their own.
  std::string ca_file = "";
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// "Range: bytes={first}-": the bytes from `first` to the end.
Header range_from(std::uint64_t first);
// "Range: bytes={first}-{last}": an inclusive range; requires first <= last.
Header range_between(std::uint64_t first, std::uint64_t last);

struct Request {
  std::string method = "GET";       // any HTTP method token; "HEAD" sends and receives no body
  std::string url;                  // absolute http or https URL
  std::vector<Header> headers;      // sent in this order; an empty value is sent as an empty header
  std::optional<std::string> body;  // sent as is when present (no Content-Type is added)
  // Limit for the whole request, from connecting until the body has been read; none = no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Asked on the requesting thread at least every kHaltPoll while the request runs (also while
  // nothing arrives); true ends it at once with kStopped. Empty: never halted.
  std::function<bool()> halt = nullptr;
  // Bytes read from the connection at a time (libcurl's receive buffer), so that a large body
  // streamed at speed takes fewer reads; 0: libcurl's own size (16 KiB). Either way a Sink sees
  // the body in chunks of at most 16 KiB.
  std::size_t receive_buffer = 0;
  // The most bytes per second the request takes from the network; 0: no limit. The limit holds
  // on the connection, not only on what reaches the Sink: libcurl reads no faster, and the
  // connection is opened afresh (and closed after, never pooled) with a small socket receive
  // buffer, so that what this side holds ahead of the limit, the socket's and libcurl's buffers
  // together, is at most receive_window_for(rate) bytes (the kernel may grant less). The server
  // can then send no further ahead than that, where a buffer that grows by itself would take in
  // megabytes. A socket buffer above what the system lets a program set (net.core.rmem_max) is
  // not asked for: the capped one could slow a fast limit, so the system's own buffer serves.
  std::uint64_t max_receive_rate = 0;
};

// What a request limited to `rate` bytes per second (rate > 0) may hold ahead of its limit: about
// one second of the rate, and at least 64 KiB, so that a slow limit still keeps the link busy.
std::size_t receive_window_for(std::uint64_t rate);

// The head of the final reply (after redirects).
struct Reply {
  int status = 0;
  std::string reason;           // the status line's reason phrase; often empty (HTTP/2 has none)
  std::vector<Header> headers;  // in arrival order, names as sent by the server

  // The first value of the header `name` (compared without letter case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// A reply with its whole body.
struct Response : Reply {
  std::string body;
};

enum class ErrorKind {
  kInvalidRequest,  // refused before anything was sent: bad method, header or URL, scheme not
                    // http(s)
  kConnect,   // no connection: DNS failure, refused, unreachable, TLS handshake or verification
  kTimeout,   // the connect time-out, the request's own time-out or the stall limit elapsed
  kProtocol,  // connected, but no usable reply: closed or reset before a reply, malformed
              // reply, too many redirects, a redirect to a scheme other than http(s)
  kStatus,    // a reply arrived with a status the caller refuses (see status_error)
  kBody,      // the body broke after the reply's head: connection lost, short body
  kStopped,   // the caller stopped the transfer: a callback said so, or its halt predicate
  kTooLong,   // the body was longer than the caller's bound
  kDecode,    // the body arrived whole but the caller's parser refused it
};

// The stable name of a kind ("connect", "timeout", ...), for logs and test output.
std::string_view kind_name(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string text, int status = 0)
      : kind_(kind), status_(status), text_(std::move(text)) {}

  ErrorKind kind() const { return kind_; }
  // The final reply's status when its head had arrived before the failure, else 0.
  int status() const { return status_; }
  // A plain description for messages, e.g. "Failed to connect to 127.0.0.1 port 9: Connection
  // refused".
  const std::string& text() const { return text_; }

  // True when no connection could be made or a time-out elapsed.
  bool offline() const { return kind_ == ErrorKind::kConnect || kind_ == ErrorKind::kTimeout; }
  // True when the failure came after the final reply's head (the body failed, or the status was
  // refused).
  bool after_reply() const { return status_ != 0; }

 private:
  ErrorKind kind_;
  int status_;
  std::string text_;
};

// The kStatus error for `reply`: text "HTTP {status} {reason}" (without the reason when empty).
Error status_error(const Reply& reply);

// The value of a request, or its Error: error() is the text, failure() the typed Error.
template <class T>
using Result = vo::Result<T, Error>;

// What a streaming callback wants next.
enum class Flow { kContinue, kStop };

// Receivers of a streamed reply. Both run on the requesting thread; either may block (a rate
// limit may sleep in on_chunk). An exception thrown by either ends the transfer and is rethrown
// from stream().
struct Sink {
  // Called once with the final reply's head, before any body byte; may be empty.
  std::function<Flow(const Reply&)> on_reply;
  // Called for every received piece of the body, in order; pieces are never empty.
  std::function<Flow(std::string_view)> on_chunk;
};

class HttpClient {
 public:
  // Builds a client with its own connection cache and `options`. Fails only when the HTTP library
  // cannot be initialised; the error text says so.
  static vo::Result<HttpClient> create(ClientOptions options = {});

  // Sends `request` and hands the reply to `sink` as it arrives. Returns the final reply's head
  // when the whole body was received; any status is a success here. Fails with kStopped when a
  // callback returned Flow::kStop (status set when the head had arrived), with kBody or kTimeout
  // (status set) when the body broke, and with the kinds before a reply otherwise.
  Result<Reply> stream(const Request& request, const Sink& sink) const;

  // Sends `request` and collects the whole body. Fails with kTooLong (status set) as soon as the
  // body exceeds `max_body` bytes; otherwise as stream(). The body's buffer never holds more than
  // `max_body` bytes of room, however long the body that arrives.
  Result<Response> fetch(const Request& request, std::size_t max_body) const;

 private:
  struct Shared;
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;  // never null; common to all copies
};

// Which statuses fetch_parsed hands to its parser.
enum class StatusRule {
  kAny,      // every status; the parser sees it in the Response
  kSuccess,  // 200 to 299 only; any other status fails with status_error()
};

// Fetches `request` (body bounded by `max_body`), then returns parse(response). `parse` is any
// callable taking `const Response&` and returning vo::Result<T>; its failure becomes a kDecode
// Error with the parser's text and the reply's status.
template <class T, class Parse>
Result<T> fetch_parsed(const HttpClient& client, const Request& request, std::size_t max_body,
                       Parse&& parse, StatusRule rule = StatusRule::kAny) {
  Result<Response> r = client.fetch(request, max_body);
  if (!r) return r.failure();
  if (rule == StatusRule::kSuccess && (r->status < 200 || r->status > 299)) {
    return status_error(r.value());
  }
  vo::Result<T> parsed = std::forward<Parse>(parse)(std::as_const(r.value()));
  if (!parsed) return Error(ErrorKind::kDecode, parsed.error(), r->status);
  return std::move(parsed).value();
}

}  // namespace vo::net
