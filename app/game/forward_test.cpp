/*
 * Checks the URL choice, the two body rewrites and the forwarding of requests. The pure functions
 * run over tables of inputs with their exact outputs. proxy_to_network runs against a scripted
 * upstream, which records what reached it, and then against one that never finishes, where the
 * tests measure real time. Each test builds its own manifest or Game, so none depends on another's
 * order.
 */
#include "app/game/forward.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/game/game_testing.h"
#include "deploy/deployment.h"

namespace vo::game {
namespace {

using vo::testing::options_from;

// Sets the two fields that the functions under test read; the rest of the Top keeps its defaults.
vopack::Top manifest(std::string live, std::string asset_base) {
  vopack::Top top;
  top.live = std::move(live);
  top.asset_base = std::move(asset_base);
  return top;
}

// The hosts differ, so an expected URL shows which base was chosen. kCdn also has a path, "/a",
// which must survive in front of the request path. Neither ends with "/", so each test adds the
// trailing slashes it needs.
const std::string kSite = "https://site.example";
const std::string kCdn = "https://cdn.example/a";

TEST(UpstreamUrl, ChoosesTheBaseEncodesThePathAndKeepsTheQueryAsSent) {
  // One and two trailing slashes: both bases must lose them all before the single "/" is put in
  // front of the path.
  const vopack::Top top = manifest(kSite + "/", kCdn + "//");
  struct Case {
    const char* path;
    std::optional<std::string_view> query;
    bool forced;
    std::string url;
  };
  // "data/" is an asset path because the prefix alone is enough, while "datax" lacks the slash and
  // goes to the site. The path is encoded byte by byte, so the two bytes C3 A7 become "%C3%A7" and
  // a "%" becomes "%25"; the query is appended untouched, so its "%20" stays.
  const Case cases[] = {
      {"assets/x.png", std::nullopt, false, kCdn + "/assets/x.png"},
      {"models/m.bin", std::nullopt, false, kCdn + "/models/m.bin"},
      {"ui/art/a.png", std::nullopt, false, kCdn + "/ui/art/a.png"},
      {"data/", std::nullopt, false, kCdn + "/data/"},
      {"data/x.bin", std::nullopt, false, kCdn + "/data/x.bin"},
      {"models/c3.js", std::nullopt, false, kSite + "/models/c3.js"},
      {"ui/a.png", std::nullopt, false, kSite + "/ui/a.png"},
      {"datax", std::nullopt, false, kSite + "/datax"},
      {"index.html", std::nullopt, false, kSite + "/index.html"},
      {"oyna.js", std::nullopt, false, kSite + "/oyna.js"},
      {"assets/x.png", "v=3", false, kCdn + "/assets/x.png?v=3"},
      {"assets/x.png", "", false, kCdn + "/assets/x.png"},
      {"assets/x.png", "a=%20&b", true, kSite + "/assets/x.png?a=%20&b"},
      {"", std::nullopt, true, kSite + "/"},
      {"", "q=1", true, kSite + "/?q=1"},
      {"assets/a b.png", std::nullopt, false, kCdn + "/assets/a%20b.png"},
      {"assets/\xc3\xa7.png", std::nullopt, false, kCdn + "/assets/%C3%A7.png"},
      {"a?b#c%d", std::nullopt, false, kSite + "/a%3Fb%23c%25d"},
      {"q\"<>`{}\x01\x7f/~!$&'()*+,;=:@[]|^\\", std::nullopt, false,
       kSite + "/q%22%3C%3E%60%7B%7D%01%7F/~!$&'()*+,;=:@[]|^\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(upstream_url(top, c.path, c.query, c.forced, std::nullopt), c.url);
  }
}

TEST(UpstreamUrl, TheAssetBaseOverrideActsOnlyInTestModeAndOnlyOnAssetPaths) {
  const vopack::Top top = manifest(kSite, kCdn);
  const char* const base = "http://127.0.0.1:9/x/";
  {
    const auto normal = options_from({{"VO_ASSET_BASE", base}, {"VO_TEST", nullptr}}).asset_base;
    EXPECT_EQ(upstream_url(top, "assets/a.png", std::nullopt, false, normal),
              kCdn + "/assets/a.png");
  }
  const auto test = options_from({{"VO_ASSET_BASE", base}, {"VO_TEST", ""}}).asset_base;
  EXPECT_EQ(upstream_url(top, "assets/a.png", std::nullopt, false, test),
            "http://127.0.0.1:9/x/assets/a.png");
  EXPECT_EQ(upstream_url(top, "ui/a.png", std::nullopt, false, test), kSite + "/ui/a.png");
  // Forced wins over the override, which is consulted only for an asset path that is not forced.
  EXPECT_EQ(upstream_url(top, "assets/a.png", std::nullopt, true, test), kSite + "/assets/a.png");
  // Rewriting keeps to the manifest's asset base.
  EXPECT_EQ(rewrite_asset_urls(top, "s.css", kCdn + "/i.png"), game_origin() + "/i.png");
}

TEST(RewriteAssetUrls, ReplacesTheAssetBaseInStyleSheetsAndPagesOnly) {
  const vopack::Top top = manifest(kSite, kCdn + "/");
  const std::string origin = game_origin();
  // The asset base occurs four times. The second is followed by "img" rather than "/", so it
  // stays. The last two stand back to back, which checks that the search resumes right after a
  // match and skips nothing.
  const std::string body =
      "url(" + kCdn + "/img/a.png) " + kCdn + "img " + kCdn + "/" + kCdn + "/b";
  const std::string rewritten =
      "url(" + origin + "/img/a.png) " + kCdn + "img " + origin + "/" + origin + "/b";
  const std::pair<const char*, bool> cases[] = {
      {"style.css", true}, {"page.html", true}, {"oyna", true},    {"x/oyna", false},
      {"page.htm", false}, {"OYNA", false},     {"x.json", false}, {"script.js", false},
      {"css", false},      {".css", true},      {"a.CSS", false},  {"", false},
  };
  for (const auto& [path, changes] : cases) {
    EXPECT_EQ(rewrite_asset_urls(top, path, body), changes ? rewritten : body) << path;
  }
  // The byte FF never occurs in UTF-8, so the whole body comes back as it was, including the URL
  // in front of that byte, which would otherwise match.
  const std::string invalid = kCdn + "/a.png \xff";
  EXPECT_EQ(rewrite_asset_urls(top, "s.css", invalid), invalid);
  // An empty asset base rewrites nothing (the pattern would be every "/").
  EXPECT_EQ(rewrite_asset_urls(manifest(kSite, "//"), "s.css", body), body);
}

TEST(StripHdEntries, RemovesTheHdKeysAndWritesCompactSortedJsonOnlyWhenOneWent) {
  const std::pair<std::string, std::string> stripped[] = {
      {R"({"z":1,"bg":{"hd":"a","src":"b"}})", R"({"bg":{"src":"b"},"z":1})"},
      {R"({"parallax":[{"puzzles":[{"hd":1,"x":2},5]},"s"]})",
       R"({"parallax":[{"puzzles":[{"x":2},5]},"s"]})"},
      {" {\n \"bg\" : {\"hd\": null}, \"t\": \"\xc3\xa7\\u00e7\\n\", \"n\": [1.5, 1e2, "
       "18446744073709551615]}\n",
       "{\"bg\":{},\"n\":[1.5,100.0,18446744073709551615],\"t\":\"\xc3\xa7\xc3\xa7\\n\"}"},
      {R"({"bg":{"hd":1},"parallax":[{"puzzles":[{"hd":2},{"hd":3,"a":[]}]},{"puzzles":{"hd":4}}]})",
       R"({"bg":{},"parallax":[{"puzzles":[{},{"a":[]}]},{"puzzles":{"hd":4}}]})"},
  };
  for (const auto& [in, out] : stripped) EXPECT_EQ(strip_hd_entries(in), out) << in;

  // The first body has odd spacing and the number 1.50, which would be lost if the parsed document
  // were written out although no key went. The next two hold "hd" only in places that do not
  // count, and the rest are not one plain JSON document.
  const std::string unchanged[] = {
      "{ \"bg\": {\"src\": \"b\"},  \"hd\": 1, \"z\": 1.50 }",
      R"({"bg":"hd","parallax":[{"hd":1,"puzzles":[[{"hd":1}]]}],"puzzles":[{"hd":1}]})",
      R"([{"bg":{"hd":1}}])",
      R"({"bg":{"hd":1}} x)",
      R"({"bg":{"hd":1})",
      "\xEF\xBB\xBF{\"bg\":{\"hd\":1}}",
      "{\"bg\":{\"hd\":\"\xff\"}}",
      "",
      "not json",
  };
  for (const std::string& in : unchanged) EXPECT_EQ(strip_hd_entries(in), in) << in;
}

class ProxyToNetwork : public ::testing::Test {
 protected:
  // Forwarding reads only the client and the stop signal, so the store and the HD state may be
  // null here.
  ProxyToNetwork() : game_{nullptr, nullptr, *net::HttpClient::create(), StopSignal()} {}

  // The uri only fills the record: forwarding goes to the URL passed beside the request.
  shell::SchemeRequest request(std::string method) {
    shell::SchemeRequest r;
    r.method = std::move(method);
    r.uri = game_origin() + "/api/x";
    return r;
  }

  // Declared before game_, so that the client is destroyed while the upstream still exists.
  testing::Upstream upstream_;
  Game game_;
};

TEST_F(ProxyToNetwork, SendsOnlyTheListedHeadersAndTheBody) {
  upstream_.route("/api/login?a=1", {201, "made",
                                     "Content-Type: application/json\r\n"
                                     "Content-Range: bytes 0-3/4\r\n"
                                     "Set-Cookie: s=1\r\n"});
  shell::SchemeRequest r = request("POST");
  // Two content types that differ only in the case of their names: the first, "text/plain", must
  // be the one sent.
  r.headers = {{"Cookie", "secret=1"},     {"User-Agent", "page"}, {"content-type", "text/plain"},
               {"Content-Type", "second"}, {"Range", "bytes=0-3"}, {"Authorization", "Bearer t"},
               {"Accept", "text/html"},    {"X-Other", "1"}};
  r.body = "user=a&pass=b";
  std::optional<Answer> a = proxy_to_network(game_, r, upstream_.url("/api/login?a=1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, "made");
  // Compared as a vector, so the order counts too: first the headers that respond writes, then the
  // extra ones from answer_of. Set-Cookie must not appear.
  const std::vector<shell::Header> headers = {{"Content-Type", "application/json"},
                                              {"Access-Control-Allow-Origin", "*"},
                                              {"Accept-Ranges", "bytes"},
                                              {"Cache-Control", "no-cache"},
                                              {"x-vo-net", "1"},
                                              {"Content-Range", "bytes 0-3/4"}};
  EXPECT_EQ(a->headers, headers);

  const auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "user=a&pass=b");
  EXPECT_EQ(seen[0].header("Origin"), "https://" + std::string(deployment::web_domain()));
  EXPECT_EQ(seen[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].header("Accept"), "text/html");
  EXPECT_EQ(seen[0].header("Range"), "bytes=0-3");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(seen[0].header("User-Agent"), kUserAgent);
  for (const char* absent : {"Cookie", "X-Other"}) EXPECT_EQ(seen[0].header(absent), "") << absent;
  // Counts the header lines themselves, since a lookup by name yields one value and would not show
  // a second line.
  int content_types = 0;
  for (const auto& [name, value] : seen[0].headers) content_types += name == "content-type";
  EXPECT_EQ(content_types, 1);
}

TEST_F(ProxyToNetwork, PassesAnyStatusOnAndDefaultsTheContentType) {
  // The control byte makes the content type invalid as header text, so the default replaces it,
  // while status and body still pass through.
  upstream_.route("/gone", {404, "nope", "Content-Type: text/\x01plain\r\n"});
  upstream_.route("/bare", {200, "b", ""});
  std::optional<Answer> gone = proxy_to_network(game_, request("GET"), upstream_.url("/gone"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "nope");
  EXPECT_EQ(gone->headers[0].second, "application/octet-stream");
  std::optional<Answer> bare = proxy_to_network(game_, request("HEAD"), upstream_.url("/bare"));
  ASSERT_TRUE(bare);
  // One fewer than in the test above: without a Content-Range in the reply none is added.
  EXPECT_EQ(bare->headers.size(), 5u);
  EXPECT_EQ(bare->headers[0].second, "application/octet-stream");
  const auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[1].header("Content-Type"), "");
}

TEST_F(ProxyToNetwork, FailsWithoutAnAnswerWhenNothingUsableCameBack) {
  upstream_.route("/drop", {200, "", "", true});
  const std::string closed = "http://127.0.0.1:" + std::to_string(net::testing::closed_port());
  // Each call fails for a different reason: no listener, a broken reply, a space in the method, a
  // URL without a scheme, and a scheme other than http or https.
  EXPECT_FALSE(proxy_to_network(game_, request("GET"), closed + "/x"));
  EXPECT_FALSE(proxy_to_network(game_, request("GET"), upstream_.url("/drop")));
  EXPECT_FALSE(proxy_to_network(game_, request("GE T"), upstream_.url("/x")));
  EXPECT_FALSE(proxy_to_network(game_, request("GET"), "/assets/x.png"));
  EXPECT_FALSE(proxy_to_network(game_, request("GET"), "ftp://127.0.0.1/x"));
}

// An upstream that never finishes: "/stall" sends a head and a few bytes and then nothing,
// "/endless" a body without a length that never ends. `stalls` counts the "/stall" requests
// whose head has gone out.
struct Hostile {
  // Atomic because the server's handler raises it while the test's threads read it.
  std::atomic<int> stalls{0};

  bool operator()(const net::testing::ServerRequest& request, net::testing::Conn& conn) {
    if (request.target == "/endless") {
      if (!conn.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return false;
      const std::string piece(64 * 1024, 'x');
      // Ends only when a send fails, that is, once the client has hung up. 2048 pieces of 64 KiB
      // make exactly 128 MiB, and the client stops at the first byte beyond that.
      while (conn.send(piece)) {
      }
      return false;
    }
    // Promises 1000 bytes and sends 10, so the client has to wait for the other 990.
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    ++stalls;
    conn.wait_for_stop(std::chrono::seconds(20));
    return false;
  }
};

TEST(ProxyToNetworkHostile, AStalledEndlessOrQuitUpstreamIsNoAnswer) {
  net::ClientOptions options;
  // "/stall" should fail after about 2 s, within the 10 s checked below and before the upstream
  // lets go at 20 s. "/endless" keeps sending, so there the size bound has to end it.
  options.stall_limit = std::chrono::seconds(2);
  Hostile hostile;
  // The lambda holds a reference, as the atomic makes Hostile impossible to copy and the test must
  // read the same counter.
  net::testing::LocalServer upstream(
      [&hostile](const net::testing::ServerRequest& request, net::testing::Conn& conn) {
        return hostile(request, conn);
      });
  const auto hd = std::make_shared<Hd>(0);
  const Game game{nullptr, hd, *net::HttpClient::create(options), StopSignal()};
  shell::SchemeRequest r;
  r.method = "GET";
  r.uri = game_origin() + "/assets/x.png";
  for (const char* path : {"/stall", "/endless"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(proxy_to_network(game, r, upstream.url(path)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // At quit a stalled request ends long before the stall limit (30 s; the upstream holds the
  // connection 20 s): quit is raised once the request is under way.
  const int stalls_before = hostile.stalls.load();
  StopSignal stop;
  const Game patient{nullptr, hd, *net::HttpClient::create(), stop};
  // A plain variable is enough: the quit thread writes it, and it is read only after the join.
  std::chrono::steady_clock::time_point quit_at;
  std::thread quit([&] {
    ASSERT_TRUE(vo::testing::eventually([&] { return hostile.stalls.load() > stalls_before; }));
    quit_at = std::chrono::steady_clock::now();
    stop.raise();
  });
  EXPECT_FALSE(proxy_to_network(patient, r, upstream.url("/stall")));
  // Taken before the join, so that waiting for the thread does not count.
  const auto ended_at = std::chrono::steady_clock::now();
  quit.join();
  // A failed ASSERT in the quit thread leaves only its lambda; this stops the test before it uses
  // a quit_at that was never set.
  ASSERT_TRUE(stop.raised());
  EXPECT_LT(ended_at - quit_at, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vo::game
