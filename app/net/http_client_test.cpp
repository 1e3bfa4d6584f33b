/*
 * Runs HttpClient against small servers inside the test process and checks the replies, the
 * failure kinds and the number of connections opened. The handler picks a behaviour by the
 * request's target: a normal answer, silence, a body cut short, a redirect chain or a large body.
 * Each test asks for the target whose behaviour it needs, through fetch(), stream() or
 * fetch_parsed(), and compares the result, often squeezed by outcome() into one word. Where a
 * request must be refused before it is sent, or a connection reused, the proof is the server's own
 * connection count, so such tests must not touch that server in any other way before they read it.
 */
#include "app/net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/local_server.h"
#include "tests/support/tls_server.h"

namespace vo::net {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::LocalServer;
using testing::ServerRequest;

constexpr size_t kDataSize = 1000;
// Must stay a multiple of the 64 KiB piece that /big sends: 8 MiB is exactly 128 pieces. With any
// other size the last piece would run past the announced Content-Length.
constexpr size_t kBigSize = 8 << 20;

// The pattern repeats every 251 bytes, not every 256, so it does not line up with power-of-two
// buffer sizes and a piece lost, doubled or shifted shows up in a comparison. Byte 990, for
// example, is 990 % 251 = 237. The data holds zero bytes, so it must be handled by length and not
// as a C string.
std::string data_bytes() {
  std::string s(kDataSize, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The routes every test uses.
bool handle(const ServerRequest& req, Conn& conn) {
  const std::string& t = req.target;
  if (t == "/status/500") return conn.reply(500, "boom");
  if (t == "/data") {
    // A function-local static is initialised once even if several connections arrive here
    // together, and it outlives the view taken of it below.
    static const std::string data = data_bytes();
    std::string range = req.header("range");
    if (range.empty()) return conn.reply(200, data);
    size_t first = 0, last = kDataSize - 1;
    // Takes the two forms that range_from and range_between build. For "bytes=100-149" the dash is
    // at 9, so substr(6, 3) gives 100 and the rest gives 149. For "bytes=990-" nothing follows the
    // dash, and last keeps its default of 999.
    size_t dash = range.find('-');
    first = std::stoul(range.substr(6, dash - 6));
    if (dash + 1 < range.size()) last = std::stoul(range.substr(dash + 1));
    // Both ends are inclusive, hence the + 1: 100 to 149 is 50 bytes.
    return conn.reply(206, std::string_view(data).substr(first, last - first + 1),
                      "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                          "/" + std::to_string(kDataSize) + "\r\n");
  }
  // The answer is the method on its own line, one "name: value" line per header, an empty line,
  // then the body as received. SendsMethodHeadersAndBody depends on exactly this layout.
  if (t == "/echo") {
    std::string out = req.method + "\n";
    for (const auto& [n, v] : req.headers) out += n + ": " + v + "\n";
    return conn.reply(200, out + "\n" + req.body);
  }
  if (t == "/stall") {  // accepts and reads the request, never answers
    // 60 s outlasts the client's default stall limit of 30 s, so it is the client's own limit,
    // time-out or halt that ends the request, not the server.
    conn.wait_for_stop(60s);
    return false;
  }
  if (t == "/slow-body") {  // a head and a few bytes, then nothing
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    conn.wait_for_stop(60s);
    return false;
  }
  if (t == "/cut") {  // the connection ends in the middle of the body
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    return false;
  }
  if (t == "/head") {  // a head that announces a body it does not send
    // Unlike /cut this does not return false after the head, so a client that wrongly waited for
    // the five announced bytes would hang until its time-out instead of seeing the connection
    // close.
    return conn.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  }
  if (t == "/trickle") {  // ten pieces of ten bytes, 300 ms apart
    if (!conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")) return false;
    for (int i = 0; i < 10; ++i) {
      if (i > 0) std::this_thread::sleep_for(300ms);
      if (!conn.send("0123456789")) return false;
    }
    return true;
  }
  // The number after the seven characters of "/sized/" is the body's length: /sized/5000000
  // answers with 5,000,000 bytes.
  if (t.starts_with("/sized/")) return conn.reply(200, std::string(std::stoul(t.substr(7)), 's'));
  if (t == "/close") return false;  // closes without a reply
  if (t == "/big") {
    if (!conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigSize) + "\r\n\r\n")) {
      return false;
    }
    std::string piece(64 << 10, 'x');
    for (size_t sent = 0; sent < kBigSize; sent += piece.size()) {
      // A client that stops reading early makes a send fail, which ends the handler instead of
      // pushing out the rest of the 8 MiB.
      if (!conn.send(piece)) return false;
    }
    return true;
  }
  if (t.starts_with("/redirect/")) {
    // Counts down to 0, so /redirect/3 costs three redirects (to 2, 1 and 0) before the 200. X-Hop
    // is sent with the redirects and X-Final with the landing reply, which lets a test tell which
    // head it was given.
    int n = std::stoi(t.substr(10));
    if (n == 0) return conn.reply(200, "landed", "X-Final: yes\r\n");
    return conn.reply(302, "",
                      "Location: /redirect/" + std::to_string(n - 1) +
                          "\r\nX-Hop: " + std::to_string(n) + "\r\n");
  }
  if (t == "/to-ftp") return conn.reply(302, "", "Location: ftp://127.0.0.1:1/x\r\n");
  return conn.reply(404, "no route");
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite starts a server or a client, so the environment
  // is not changed while other threads of these tests may read it. HTTP_PROXY in capitals needs no
  // entry because libcurl does not read it.
  static void SetUpTestSuite() {
    // Requests in these tests go to 127.0.0.1 only, never through a proxy of the environment.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
  }

  // Each call builds a client with its own connection cache. A test about reusing connections must
  // therefore call this once and copy the result.
  HttpClient client(ClientOptions options = {}) {
    auto c = HttpClient::create(std::move(options));
    EXPECT_TRUE(c.ok()) << c.error();
    return std::move(c).value();
  }

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }

  // GoogleTest builds a new fixture for each test, so every test gets its own server and
  // connections() starts at 0. As a member it also outlives the clients that a test body creates.
  LocalServer server_{handle};
};

// Suite names start with "net_" so that `ctest -R net` selects these tests.
using net_HttpClient = HttpClientTest;

// "reply 500", "timeout", "body@200": the outcome of a fetch in one word, kind and status.
std::string outcome(const Result<Response>& r) {
  if (r) return "reply " + std::to_string(r->status);
  std::string s(kind_name(r.failure().kind()));
  // Status 0 means the failure came before the final reply's head. That is how "timeout" (no
  // answer at all) differs from "timeout@200" (the body stalled).
  if (r.failure().status() != 0) s += "@" + std::to_string(r.failure().status());
  return s;
}

TEST_F(net_HttpClient, TellsFailureKindsApart) {
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::chrono::milliseconds> timeout;
    std::string want;
    bool offline;
  };
  // The port has no listener, so the connection is refused at once and the case does not have to
  // wait for the 10 s connect time-out.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x";
  // The stalled body counts as offline although a reply's head had arrived, because offline()
  // looks at the kind alone; the cut body does not. The two redirect rows sit on either side of
  // kMaxRedirects: 10 hops still succeed, 11 fail.
  const std::vector<Case> cases = {
      {"closed port", closed, std::nullopt, "connect", true},
      {"server never answers", server_.url("/stall"), 2s, "timeout", true},
      {"status 500 is a reply", server_.url("/status/500"), std::nullopt, "reply 500", false},
      {"body stalls after the head", server_.url("/slow-body"), 2s, "timeout@200", true},
      {"connection lost in the body", server_.url("/cut"), std::nullopt, "body@200", false},
      {"closed without a reply", server_.url("/close"), std::nullopt, "protocol", false},
      {"ten redirects are followed", server_.url("/redirect/10"), std::nullopt, "reply 200", false},
      {"eleven redirects are too many", server_.url("/redirect/11"), std::nullopt, "protocol",
       false},
      {"redirect to ftp: refused", server_.url("/to-ftp"), std::nullopt, "protocol", false},
      {"scheme other than http(s)", "file:///etc/hostname", std::nullopt, "invalid request", false},
      {"not a URL", "", std::nullopt, "invalid request", false},
  };
  // A request that did not keep its time-out would wait for the stall limit (30 s).
  HttpClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Request req = get(k.url);
    req.timeout = k.timeout;
    const auto start = std::chrono::steady_clock::now();
    Result<Response> r = c.fetch(req, 1 << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(outcome(r), k.want);
    if (!r) {
      // Rows that expect a reply have no failure to ask, so their offline value is not compared.
      EXPECT_EQ(r.failure().offline(), k.offline);
      EXPECT_FALSE(r.error().empty());
    }
  }
}

// fetch() treats a 500 as a success and returns it with its body; it becomes a failure only when
// the caller passes it to status_error(). "Test" is the reason phrase that the local server puts
// in its status line.
TEST_F(net_HttpClient, StatusErrorNamesTheStatus) {
  Result<Response> r = client().fetch(get(server_.url("/status/500")), 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "boom");
  Error e = status_error(r.value());
  EXPECT_EQ(e.kind(), ErrorKind::kStatus);
  EXPECT_EQ(e.status(), 500);
  EXPECT_EQ(e.text(), "HTTP 500 Test");
  EXPECT_FALSE(e.offline());
}

TEST_F(net_HttpClient, ByteRanges) {
  struct Case {
    std::optional<Header> range;
    int status;
    size_t first, count;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {range_between(100, 149), 206, 100, 50, "bytes 100-149/1000"},
      {range_from(990), 206, 990, 10, "bytes 990-999/1000"},
      {std::nullopt, 200, 0, kDataSize, ""},
  };
  const std::string data = data_bytes();
  HttpClient c = client();
  for (const Case& k : cases) {
    Request req = get(server_.url("/data"));
    if (k.range) req.headers.push_back(*k.range);
    SCOPED_TRACE(k.range ? k.range->value : "whole");
    // The bound equals the length of the whole body, so the row without a range also fits exactly.
    Result<Response> r = c.fetch(req, kDataSize);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, data.substr(k.first, k.count));
    // The name is asked for in lower case although the server sends "Content-Range". The whole
    // reply has no such header, so header() returns nullptr there and the row expects an empty
    // string.
    const std::string* cr = r->header("content-range");
    EXPECT_EQ(cr ? *cr : "", k.content_range);
  }
}

TEST_F(net_HttpClient, SendsMethodHeadersAndBody) {
  struct Case {
    std::string name;
    Request req;
    std::vector<std::string> lines_present;
    std::vector<std::string> names_absent;
    std::string body;
  };
  const std::string big(2 << 20, 'b');  // large enough for libcurl's "Expect: 100-continue"
  std::vector<Case> cases = {
      {"POST with body and headers",
       {"POST",
        "",
        {{"Content-Type", "application/json"}, {"X-Test", "one two"}, {"X-Empty", ""}},
        "{\"a\":1}",
        std::nullopt},
       {"POST", "Content-Type: application/json", "X-Test: one two",
        "X-Empty: ", "User-Agent: VelmoOnline-launcher/0.2.0", "Content-Length: 7"},
       {},
       "{\"a\":1}"},
      {"body without a Content-Type gets none",
       {"PUT", "", {}, "raw", std::nullopt},
       {"PUT", "Content-Length: 3"},
       {"Content-Type"},
       "raw"},
      {"POST without a body",
       {"POST", "", {}, std::nullopt, std::nullopt},
       {"POST", "Content-Length: 0"},
       {"Content-Type"},
       ""},
      {"large POST is sent at once",
       {"POST", "", {}, big, std::nullopt},
       {"POST"},
       {"Expect"},
       big},
      {"any method token", {"PROPFIND", "", {}, std::nullopt, std::nullopt}, {"PROPFIND"}, {}, ""},
      {"GET sends no body headers and no Accept of its own",
       {"GET", "", {}, std::nullopt, std::nullopt},
       {"GET"},
       {"Content-Length", "Content-Type", "Accept"},
       ""},
      {"a caller's Accept is sent",
       {"GET", "", {{"Accept", "text/html"}}, std::nullopt, std::nullopt},
       {"GET", "Accept: text/html"},
       {},
       ""},
  };
  HttpClient c = client();
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.req.url = server_.url("/echo");
    // 4 MiB leaves room for the largest echo, a 2 MiB body plus the header lines.
    Result<Response> r = c.fetch(k.req, 4 << 20);
    ASSERT_TRUE(r) << r.error();
    const std::string& echo = r->body;
    size_t blank = echo.find("\n\n");
    ASSERT_NE(blank, std::string::npos);
    // The added newline in front and the one kept at the end put a line break on both sides of
    // every line, the first and last included. A search for "\nPOST\n" then matches a whole line
    // only, and "X-Empty: " must really end after the space.
    std::string head = "\n" + echo.substr(0, blank + 1);
    for (const std::string& line : k.lines_present) {
      EXPECT_NE(head.find("\n" + line + "\n"), std::string::npos) << line << " in" << head;
    }
    for (const std::string& name : k.names_absent) {
      EXPECT_EQ(head.find("\n" + name + ":"), std::string::npos) << name << " in" << head;
    }
    // Compared with EXPECT_TRUE because a failing EXPECT_EQ would print both bodies, up to 2 MiB
    // each.
    EXPECT_TRUE(echo.substr(blank + 2) == k.body);
  }
}

TEST_F(net_HttpClient, HeadWaitsForNoBody) {
  Request req = get(server_.url("/head"));
  req.method = "HEAD";
  // Keeps a failure short: a client that waited for the announced body would end here with a
  // time-out after 10 s.
  req.timeout = 10s;
  Result<Response> r = client().fetch(req, 100);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // The header still reports 5 while the body is empty, so the difference must not be taken for a
  // body cut short.
  EXPECT_EQ(*r->header("content-length"), "5");
}

TEST_F(net_HttpClient, RefusesMalformedRequestsBeforeSending) {
  const std::vector<std::pair<std::string, Request>> cases = {
      {"method with a space", {"GET /x", "", {}, std::nullopt, std::nullopt}},
      {"empty method", {"", "", {}, std::nullopt, std::nullopt}},
      {"header value with a line break",
       {"GET", "", {{"X-A", "1\r\nX-Injected: 1"}}, std::nullopt, std::nullopt}},
      {"header name with a colon", {"GET", "", {{"X:A", "1"}}, std::nullopt, std::nullopt}},
      {"empty header name", {"GET", "", {{"", "1"}}, std::nullopt, std::nullopt}},
  };
  HttpClient c = client();
  // Binds to a copy of each row, so the URL can be set although the table is const. The URL itself
  // is valid, which leaves the method or the header as the only ground for refusal.
  for (auto [name, req] : cases) {
    SCOPED_TRACE(name);
    req.url = server_.url("/echo");
    Result<Response> r = c.fetch(req, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure().kind(), ErrorKind::kInvalidRequest);
  }
  // Shows that the refusals came from the client itself: a request that had been sent would have
  // opened a connection.
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(net_HttpClient, SinkSeesTheFinalHeadOnceAndCanStop) {
  HttpClient c = client();
  {  // redirects: only the last head reaches the sink, before the body
    std::vector<std::string> events;
    Sink sink;
    sink.on_reply = [&](const Reply& r) {
      // Looks up "X-FINAL" although the server sends "X-Final", which also checks that header
      // names are compared without letter case. A " hop" in the events would mean that a
      // redirect's head had leaked through to the sink.
      events.push_back("head " + std::to_string(r.status) + (r.header("x-hop") ? " hop" : "") +
                       (r.header("X-FINAL") ? " final" : ""));
      return Flow::kContinue;
    };
    sink.on_chunk = [&](std::string_view b) {
      events.push_back("body " + std::string(b));
      return Flow::kContinue;
    };
    Result<Reply> r = c.stream(get(server_.url("/redirect/3")), sink);
    ASSERT_TRUE(r) << r.error();
    // Comparing the whole list checks the order and the count together: one head, then the body in
    // one piece.
    EXPECT_EQ(events, (std::vector<std::string>{"head 200 final", "body landed"}));
  }
  {  // the chunk callback stops a long body early
    size_t got = 0;
    Sink sink;
    sink.on_chunk = [&](std::string_view b) {
      got += b.size();
      // Returning kStop after 100,000 of 8,388,608 bytes leaves most of the body unread. The count
      // may pass the threshold, since the piece that crosses it is added whole.
      return got >= 100'000 ? Flow::kStop : Flow::kContinue;
    };
    Result<Reply> r = c.stream(get(server_.url("/big")), sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure().kind(), ErrorKind::kStopped);
    EXPECT_EQ(r.failure().status(), 200);
    EXPECT_LT(got, kBigSize);
  }
  {  // the head callback stops before any body byte
    bool body_seen = false;
    Sink sink;
    // The 500 stops the transfer only because this callback says so; the status is no failure for
    // stream().
    sink.on_reply = [](const Reply& r) { return r.status == 500 ? Flow::kStop : Flow::kContinue; };
    sink.on_chunk = [&](std::string_view) {
      body_seen = true;
      return Flow::kContinue;
    };
    Result<Reply> r = c.stream(get(server_.url("/status/500")), sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure().kind(), ErrorKind::kStopped);
    EXPECT_EQ(r.failure().status(), 500);
    EXPECT_FALSE(body_seen);
  }
  {  // an exception from a callback ends the transfer and reaches the caller
    Sink sink;
    // The return type has to be spelled out: a lambda that only throws would be deduced as
    // returning void and would not convert to on_chunk's type.
    sink.on_chunk = [](std::string_view) -> Flow { throw std::runtime_error("sink broke"); };
    EXPECT_THROW((void)c.stream(get(server_.url("/big")), sink), std::runtime_error);
  }
  // The client stays usable after stopped transfers.
  Result<Response> after = c.fetch(get(server_.url("/data")), kDataSize);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->body.size(), kDataSize);
}

// A request with a receive buffer of its own streams its whole body in chunks no longer than
// libcurl's usual ones; the handle it leaves behind serves the next request as before.
TEST_F(net_HttpClient, AReceiveBufferOfItsOwnKeepsTheBodyWhole) {
  HttpClient c = client();
  // The order matters: the pass with 0 comes second, so it runs after a request that had asked for
  // 256 KiB and shows that the larger size does not linger.
  for (const std::size_t receive_buffer : {std::size_t{256} << 10, std::size_t{0}}) {
    Request request = get(server_.url("/big"));
    request.receive_buffer = receive_buffer;
    std::size_t got = 0, largest = 0;
    Sink sink;
    sink.on_chunk = [&](std::string_view b) {
      got += b.size();
      largest = std::max(largest, b.size());
      // A byte other than 'x' stops the transfer, so damaged content shows up as a kStopped
      // failure at the ASSERT below.
      return b.find_first_not_of('x') == std::string_view::npos ? Flow::kContinue : Flow::kStop;
    };
    Result<Reply> r = c.stream(request, sink);
    ASSERT_TRUE(r) << receive_buffer << ": " << r.error();
    EXPECT_EQ(got, kBigSize) << receive_buffer;
    EXPECT_LE(largest, std::size_t{16} << 10) << receive_buffer;
  }
}

TEST_F(net_HttpClient, FetchBoundsTheBody) {
  HttpClient c = client();
  // The bound is inclusive: 1000 bytes fit a bound of 1000, while 999 fails with kTooLong. The
  // status is 200 there because the head had arrived before the body grew too long.
  Result<Response> exact = c.fetch(get(server_.url("/data")), kDataSize);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body, data_bytes());

  Result<Response> over = c.fetch(get(server_.url("/data")), kDataSize - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.failure().kind(), ErrorKind::kTooLong);
  EXPECT_EQ(over.failure().status(), 200);
}

TEST_F(net_HttpClient, FetchParsedReportsParserFailuresAsDecode) {
  // A stand-in parser: the body must be exactly "landed".
  auto parse = [](const Response& r) -> vo::Result<int> {
    if (r.body != "landed") return fail("not landed: " + r.body);
    return r.status;
  };
  struct Case {
    std::string path;
    StatusRule rule;
    std::string want;  // "value N" or "kind@status text"
  };
  // The two /status/500 rows differ only in the rule. With kAny the parser sees the reply and
  // refuses its body, giving decode; with kSuccess the status is refused first and the parser is
  // never called.
  const std::vector<Case> cases = {
      {"/redirect/0", StatusRule::kAny, "value 200"},
      {"/redirect/0", StatusRule::kSuccess, "value 200"},
      {"/status/500", StatusRule::kAny, "decode@500 not landed: boom"},
      {"/status/500", StatusRule::kSuccess, "status@500 HTTP 500 Test"},
      {"/close", StatusRule::kAny, "protocol"},
  };
  HttpClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    Result<int> r = fetch_parsed<int>(c, get(server_.url(k.path)), 1000, parse, k.rule);
    std::string got;
    if (r) {
      got = "value " + std::to_string(r.value());
    } else if (r.failure().status() != 0) {
      got = std::string(kind_name(r.failure().kind())) + "@" +
            std::to_string(r.failure().status()) + " " + r.error();
    } else {
      // Without a reply's head only the kind is compared, not the text.
      got = std::string(kind_name(r.failure().kind()));
    }
    EXPECT_EQ(got, k.want);
  }
}

TEST_F(net_HttpClient, CopiesShareOneConnectionCache) {
  HttpClient first = client();
  for (int i = 0; i < 10; ++i) {
    HttpClient copy = first;  // a new copy for every request
    Result<Response> r = copy.fetch(get(server_.url("/data")), kDataSize);
    ASSERT_TRUE(r) << r.error();
  }
  // One connection for ten requests in a row shows that the copies use a common cache; a cache for
  // each copy would have opened ten.
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(net_HttpClient, ConcurrentRequestsOnCopies) {
  const HttpClient shared = client();
  const std::string data = data_bytes();
  constexpr int kThreads = 8;
  constexpr int kRequests = 30;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread holds its own copy of the client and of t, while data and good are shared by
    // reference. That is sound because data is only read, good is atomic and the threads are
    // joined before either goes out of scope.
    threads.emplace_back([&, t, c = shared] {
      for (int i = 0; i < kRequests; ++i) {
        // Stays between 0 and 899, so first + 99 is at most 998 and the range lies inside the 1000
        // bytes. For t = 7 and i = 29 the sum is 1410, which gives the range 510 to 609. The
        // varied ranges expose a reply handed to the wrong thread.
        size_t first = static_cast<size_t>((t * 131 + i * 17) % 900);
        Request req = get(server_.url("/data"));
        req.headers.push_back(range_between(first, first + 99));
        Result<Response> r = c.fetch(req, kDataSize);
        if (r && r->status == 206 && r->body == data.substr(first, 100)) ++good;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kRequests);
  // A thread has one request open at a time, so 8 threads need at most 8 connections for their 240
  // requests.
  EXPECT_LE(server_.connections(), kThreads);
}

TEST_F(net_HttpClient, ATransferThatMovesNoByteForTheStallLimitFails) {
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no reply at all", "/stall", "timeout"},
      {"the body stops after a few bytes", "/slow-body", "timeout@200"},
      {"pieces closer together than the limit", "/trickle", "reply 200"},
  };
  // Pieces come 300 ms apart, 2.7 s in all: far closer than the limit, yet longer than it.
  ClientOptions options;
  options.stall_limit = 2s;
  HttpClient c = client(options);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto start = std::chrono::steady_clock::now();
    Result<Response> r = c.fetch(get(server_.url(k.path)), 1 << 20);
    // Below the default limit of 30 s, so the test fails if the 2 s set in the options is not what
    // ends the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(outcome(r), k.want);
    if (!r) {
      EXPECT_EQ(r.error(), "transfer stalled: no data for 2 s");
      EXPECT_TRUE(r.failure().offline());
    }
  }
  // The limit counts the network's silence, not the time a sink takes over a piece.
  bool slept = false;
  Sink slow;
  slow.on_chunk = [&](std::string_view) {
    // std::exchange returns the old value, so only the first piece sleeps. Its 3 s exceed the 2 s
    // limit, yet the transfer must still succeed.
    if (!std::exchange(slept, true)) std::this_thread::sleep_for(3s);
    return Flow::kContinue;
  };
  Result<Reply> big = c.stream(get(server_.url("/big")), slow);
  EXPECT_TRUE(big) << big.error();
}

TEST_F(net_HttpClient, AHaltEndsARequestWhetherOrNotBytesArrive) {
  HttpClient c = client();
  for (const auto& [path, status] : {std::pair{"/stall", 0}, std::pair{"/slow-body", 200}}) {
    SCOPED_TRACE(path);
    Request req = get(server_.url(path));
    const auto start = std::chrono::steady_clock::now();
    // Turns true after 200 ms. As it is asked at least every 50 ms, the request should end soon
    // after that, even on /stall where no byte ever arrives.
    req.halt = [&] { return std::chrono::steady_clock::now() - start > 200ms; };
    Result<Response> r = c.fetch(req, 1 << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the stall limit (30 s)
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure().kind(), ErrorKind::kStopped);
    EXPECT_EQ(r.failure().status(), status);
    EXPECT_EQ(r.error(), "transfer halted");
  }
  // A halt predicate that keeps returning false must leave an ordinary request undisturbed.
  Request never = get(server_.url("/data"));
  never.halt = [] { return false; };
  EXPECT_TRUE(c.fetch(never, kDataSize));
}

TEST_F(net_HttpClient, RefusesUrlsWithoutSchemeOrHostBeforeConnecting) {
  const std::string host_port = "127.0.0.1:" + std::to_string(server_.port());
  // Most of these carry the address of the running server, so a client that guessed a scheme would
  // reach it and be counted below. "localhost:" followed by a port is a trap of its own: by URL
  // syntax the part before the colon reads as a scheme.
  const std::vector<std::string> urls = {
      host_port + "/data",  // the HTTP library alone would guess "http://"
      "localhost:" + std::to_string(server_.port()) + "/data",
      "http:///data",
      "http://" + host_port + "/da\x01ta",
      "//" + host_port + "/data",
  };
  HttpClient c = client();
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Result<Response> r = c.fetch(get(url), 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure().kind(), ErrorKind::kInvalidRequest);
    EXPECT_FALSE(r.failure().offline());
  }
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(net_HttpClient, AnHttpsRequestFollowsRedirectsToHttpsOnly) {
  testing::TlsServer tls([&](const std::string& target) -> std::string {
    if (target == "/to-http") {
      return "HTTP/1.1 302 Found\r\nLocation: " + server_.url("/data") +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (target == "/to-https") {
      return "HTTP/1.1 302 Found\r\nLocation: /landed\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n";
    }
    return "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nlanded";
  });
  ClientOptions options;
  // The system's authorities do not know the test server's certificate, so without this file the
  // handshake would fail and both https requests would end as "connect".
  options.ca_file = tls.ca_file().string();
  HttpClient c = client(options);
  Result<Response> https = c.fetch(get(tls.url("/to-https")), 100);
  ASSERT_TRUE(https) << https.error();
  EXPECT_EQ(https->body, "landed");

  Result<Response> down = c.fetch(get(tls.url("/to-http")), 100);
  EXPECT_EQ(outcome(down), "protocol");
  // Has to be read before the plain request below, which does connect to this server.
  EXPECT_EQ(server_.connections(), 0);  // the plain http URL was never asked
  // From a plain http URL both schemes stay open.
  Result<Response> plain = c.fetch(get(server_.url("/redirect/1")), 100);
  EXPECT_EQ(outcome(plain), "reply 200");
}

TEST_F(net_HttpClient, TheBodysBufferNeverGrowsPastItsBound) {
  HttpClient c = client();
  // The first two bounds catch a buffer that grows by doubling: from 4,194,304 bytes it would jump
  // to 8,388,608, well past 5,000,001. The third leaves spare room, and there too the capacity
  // must stay within the bound.
  for (const size_t bound : {size_t{5'000'000}, size_t{5'000'001}, size_t{9'000'000}}) {
    SCOPED_TRACE(bound);
    Result<Response> r = c.fetch(get(server_.url("/sized/5000000")), bound);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body.size(), 5'000'000u);
    EXPECT_LE(r->body.capacity(), bound);
  }
  // One byte less than the body is enough to fail, and the status is kept because the head had
  // arrived.
  Result<Response> over = c.fetch(get(server_.url("/sized/5000000")), 4'999'999);
  EXPECT_EQ(outcome(over), "too long@200");
}

}  // namespace
}  // namespace vo::net
