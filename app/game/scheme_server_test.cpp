/*
 * Checks the scheme server at two levels: its pure helpers through tables of inputs and results,
 * and whole requests against a generated release on disk with a local HTTP server acting as both
 * site and asset origin. A fixture builds the release, opens a game on it and sends requests
 * through the server. The status, the exact header list, the body and the upstream's list of
 * received requests together show which source answered. Routes are set before the request that
 * needs them, and use_options switches test mode on the open game. Where a request runs on its own
 * thread, that thread is joined before the captured log is read, since the log line follows the
 * end of the body.
 */
#include "app/game/scheme_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "app/game/forward.h"
#include "app/game/game_testing.h"
#include "app/store/store_layout.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "deploy/deployment.h"

namespace vo::game {
namespace {

using testing::GameFixture;
using testing::Upstream;
using vo::testing::options_from;
using vo::testing::ReleaseFile;
using vo::testing::ReleaseSpec;

// An owned string rather than the deployment's own value, so that the case tables can join it to
// literals with +.
const std::string kDomain(deployment::web_domain());

// ---- the pure decisions ----

TEST(SplitUri, TakesThePathAndTheQueryUpToAFragment) {
  struct Case {
    const char* uri;
    const char* raw_path;
    std::optional<std::string> query;
  };
  // An absent query and an empty one are different results: "/a?" gives "" while a URI without "?"
  // gives none. The fragment is cut first, so in "/a.js#top?v=7" the "?" belongs to the fragment
  // and there is no query.
  const Case cases[] = {
      {"velmo://d.example/oyna?x=1", "/oyna", "x=1"},
      {"velmo://d.example", "/", std::nullopt},
      {"velmo://d.example?v=1", "/", "v=1"},
      {"velmo://d.example/a?", "/a", ""},
      {"velmo://d.example/a?b?c", "/a", "b?c"},
      {"velmo://d.example//assets/a.png", "//assets/a.png", std::nullopt},
      {"velmo://d.example/a.js?v=7#top", "/a.js", "v=7"},
      {"velmo://d.example/a.js#top?v=7", "/a.js", std::nullopt},
      {"velmo://d.example/https://d.example/x", "/https://d.example/x", std::nullopt},
      {"velmo://u:p@d.example/oyna?x=1", "/oyna", "x=1"},
      {"velmo:/oyna?x=1", "/oyna", "x=1"},
      // Without a scheme "//" starts an authority, and a ":" after a "/" is part of the path.
      {"//d.example/x", "/x", std::nullopt},
      {"a/b:c", "a/b:c", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // value() throws when a URI of the table does not parse, so such a case fails the test instead
    // of being compared as empty parts.
    const UriParts parts = split_uri(c.uri).value();
    EXPECT_EQ(parts.raw_path, c.raw_path);
    EXPECT_EQ(parts.query, c.query);
  }
}

TEST(SplitUri, AUriWhoseSchemeIsNoSchemeHasNoParts) {
  // One URI for each way a scheme can be malformed: it starts with a digit, it is empty, or it
  // holds a space.
  for (const char* uri : {"1x://d.example/oyna", "://d.example/oyna", "vel mo://d.example/oyna"}) {
    EXPECT_EQ(split_uri(uri), std::nullopt) << uri;
  }
}

TEST(NormalizePath, DropsLeadingSlashesDecodesAndRemovesEachOriginPrefixOnce) {
  const std::string origin = game_origin();
  const std::pair<std::string, std::string> cases[] = {
      {"/", ""},
      {"/oyna", "oyna"},
      {"//assets/a.png", "assets/a.png"},
      {"/%61ssets/a.png", "assets/a.png"},
      {"/a%2Fb%2fc", "a/b/c"},
      {"/100%", "100%"},
      {"/%zz%4", "%zz%4"},
      {"/%ff.png", "\xef\xbf\xbd.png"},
      {"/%C3%A7", "\xc3\xa7"},
      {"/https://" + kDomain + "/assets/a.png", "assets/a.png"},
      {"/https:/" + kDomain + "/assets/a.png", "assets/a.png"},
      {"/velmo:/" + kDomain + "/assets/a.png", "assets/a.png"},
      {"/" + origin + "/" + origin + "/a", origin + "/a"},
      {"/" + origin + "/velmo:/" + kDomain + "/https://" + kDomain + "/https:/" + kDomain + "/a",
       "a"},
      {"/https://" + kDomain + "/" + origin + "/a", origin + "/a"},  // order matters
      {"/%2F%2Fa", "//a"},  // slashes are removed before decoding
      {"/https://other.example/a", "https://other.example/a"},
  };
  for (const auto& [raw, path] : cases) EXPECT_EQ(normalize_path(raw), path) << raw;
}

TEST(VersionValue, IsTheTextAfterTheFirstVPiece) {
  // "v=" gives an empty value, which is not the same as none. "xv=7" gives none because the piece
  // has to begin with "v=", and "%41" comes back undecoded.
  const std::pair<std::optional<std::string_view>, std::optional<std::string_view>> cases[] = {
      {"a=1&v=7", "7"}, {"v=", ""},         {"xv=7", std::nullopt},       {"v", std::nullopt},
      {"v=1&v=2", "1"}, {"&&v=%41", "%41"}, {std::nullopt, std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [query, value] : cases) {
    EXPECT_EQ(version_value(query), value) << (query ? *query : "(none)");
  }
}

TEST(MapNameOf, RecognisesMapDocuments) {
  // The file part ".json" is exactly the 5 characters that are the minimum, so it counts, while
  // "json" has 4 and does not. The extension is compared with its case, and an empty map name is
  // still a name.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"assets/maps2/m1/map.json", "m1"},
      {"assets/maps2//x.json", ""},
      {"assets/maps2/m1/.json", "m1"},
      {"assets/maps2/m1/json", std::nullopt},
      {"assets/maps2/m1/a.json", "m1"},
      {"assets/maps2/hd/x.json", std::nullopt},
      {"assets/maps2/m1/sub/x.json", std::nullopt},
      {"assets/maps2/m1.json", std::nullopt},
      {"assets/maps2/m1/x.JSON", std::nullopt},
      {"assets/maps/m1/x.json", std::nullopt},
  };
  for (const auto& [path, map] : cases) EXPECT_EQ(map_name_of(path), map) << path;
  EXPECT_TRUE(is_whole_file_request("oyna"));
  EXPECT_TRUE(is_whole_file_request("a/b.css"));
  EXPECT_TRUE(is_whole_file_request("p.html"));
  EXPECT_TRUE(is_whole_file_request("assets/maps2/m/x.json"));
  EXPECT_FALSE(is_whole_file_request("a.png"));
  EXPECT_FALSE(is_whole_file_request("p.htm"));
}

// ---- requests against a store and a local upstream ----

std::string filled(std::size_t size, char seed) {
  // Byte i is seed + 7 * i modulo 256, so filled(1000, 3) begins 3, 10, 17. As 7 is odd, the
  // pattern repeats only after 256 bytes, and a range cut at the wrong offset shows as different
  // bytes unless it is off by a multiple of 256.
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// The kind decides how a "v=" in the request is treated, as the stamp test shows: "c" compares it
// with the file's own stamp, "a" with the stamp of its directory in spec.dirs, and "u" ignores it
// even when a stamp is given.
ReleaseFile file(std::string name, std::string content, std::string pack = "base",
                 std::string kind = "u", std::string stamp = "") {
  ReleaseFile f;
  f.name = std::move(name);
  f.content = std::move(content);
  f.pack = std::move(pack);
  f.kind = std::move(kind);
  f.stamp = std::move(stamp);
  return f;
}

const std::string kMap = R"({"z":1,"bg":{"hd":"big.png","src":"b.png"}})";
// Stripping writes the document anew with its keys in sorted order, so "bg" comes before "z" here.
// kMap has them the other way round, so a body equal to kMap also proves that the document was
// passed on untouched.
const std::string kStrippedMap = R"({"bg":{"src":"b.png"},"z":1})";
const std::string kPng = filled(1000, 3);

// The release every flow test serves: base content; HD groups G1 (not ready), G2 (ready) and
// "dup", listed twice, whose packs stand for its second position (not ready).
ReleaseSpec flow_spec(const std::string& live, const std::string& asset_base) {
  // SetUp gives the asset base with a trailing slash and go_offline without one. The documents
  // join it with "/a.png", so the slashes are trimmed first; otherwise the text would hold
  // "/cdn//a.png" and the expected rewritten bodies would not match.
  std::string cdn = asset_base;  // as the documents name it
  while (cdn.ends_with('/')) cdn.pop_back();
  ReleaseSpec spec;
  spec.live = live;
  spec.asset_base = asset_base;
  // Each pack is paired with its HD group, and an empty group marks base content. "gone" is listed
  // like the others, but its file is deleted in start() to give a pack that cannot be read.
  spec.packs = {{"base", ""}, {"gone", ""}, {"hd1", "G1"}, {"hd2", "G2"}, {"hd3", "dup"}};
  spec.groups = {"G1", "G2", "dup", "dup"};
  // "nosuch" is not among the groups. The map m2 is expected with its HD entries once G2 is ready,
  // so an unknown group must not count as an incomplete one.
  spec.maps = {{"m1", {"nosuch", "G1"}}, {"m2", {"G2", "nosuch"}}, {"m4", {"dup"}}};
  spec.dirs = {{"assets/ad", "5"}};
  // The file has two records: the HD content in hd1 and a lower copy in the base pack. The second
  // is what a request gets while G1 is incomplete. "assets/hd/only.png" has no such copy, which
  // sends its requests to the network.
  ReleaseFile tile = file("assets/hd/tile.png", "hd tile", "hd1");
  tile.alt_pack = "base";
  tile.alt_content = "low tile";
  ReleaseFile stamped_tile = file("assets/hd/tile.js", "hd tile 7", "hd1", "c", "7");
  stamped_tile.alt_pack = "base";
  stamped_tile.alt_content = "low tile 7";
  spec.shards = {{
      file("oyna", "<html><img src=\"" + cdn + "/a.png\"></html>", "base", "page"),
      file("assets/a.png", kPng),
      file("assets/c.js", "c seven", "base", "c", "7"),
      file("assets/u.js", "u seven", "base", "u", "7"),
      file("assets/ad/x.js", "a five", "base", "a"),
      file("style.css", "a{background:url(" + cdn + "/img/a.png)}"),
      file("assets/maps2/m1/map.json", kMap),
      file("assets/maps2/m2/map.json", kMap),
      file("assets/maps2/m3/map.json", kMap),
      file("assets/maps2/m4/map.json", kMap),
      tile,
      stamped_tile,
      file("assets/hd/only.png", "hd only", "hd1"),
      file("assets/hd/ready.png", "hd ready", "hd2"),
      file("assets/broken.png", "unreadable", "gone"),
      file("js/main.js", "main"),
      file("assets/skin.css", "url(" + cdn + "/b.png)", "base", "c", "7"),
  }};
  return spec;
}

shell::SchemeRequest request(std::string method, std::string path,
                             std::vector<shell::Header> headers = {}, std::string body = "") {
  shell::SchemeRequest r;
  r.window = "game";
  r.method = std::move(method);
  // The path is appended as it stands, so a caller brings its own leading "/". An empty path gives
  // the bare origin, which one of the cases needs.
  r.uri = game_origin() + path;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Header lists are compared as whole vectors, so the order here is part of what the tests demand:
// Content-Type first, then these three, then the extras of the answer.
const shell::Header kFixed[] = {{"Access-Control-Allow-Origin", "*"},
                                {"Accept-Ranges", "bytes"},
                                {"Cache-Control", "no-cache"}};

// The answer's headers: the four fixed ones with `type`, then `extra`.
std::vector<shell::Header> headers_of(std::string type, std::vector<shell::Header> extra = {}) {
  std::vector<shell::Header> h = {{"Content-Type", std::move(type)}};
  h.insert(h.end(), std::begin(kFixed), std::end(kFixed));
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// Runs each test against a fresh release with G2 ready and the other HD groups incomplete. A test
// that needs other conditions calls go_offline, mark_ready or use_options before its requests.
class SchemeServer : public ::testing::Test {
 protected:
  SchemeServer() = default;

  void SetUp() override { start(upstream_.url(""), upstream_.url("/cdn/")); }

  void start(const std::string& live, const std::string& asset_base) {
    // go_offline calls this a second time after SetUp. The new fixture replaces the first, so
    // options and ready marks set before that call are lost.
    fixture_ = std::make_unique<GameFixture>(flow_spec(live, asset_base));
    // The pack goes before the game is opened, so that the game runs from the start with a pack
    // that its manifest lists and the disk lacks.
    std::filesystem::remove(pack_path(fixture_->root(), "gone"));
    fixture_->open();
    fixture_->mark_ready({"hd2"});
  }
  // The upstream's address as a closed port: every network attempt fails.
  void go_offline() {
    const std::string closed = "http://127.0.0.1:" + std::to_string(net::testing::closed_port());
    start(closed, closed + "/cdn");
  }

  shell::SchemeResponse get(const std::string& path, std::vector<shell::Header> headers = {}) {
    return serve(request("GET", path, std::move(headers)));
  }
  shell::SchemeResponse serve(const shell::SchemeRequest& r) {
    return testing::serve(fixture_->source(), r);
  }
  std::optional<std::string> wanted_map() {
    // Request threads write the wanted map under this mutex, so the tests read it under the same
    // one and take a copy out.
    std::lock_guard hold(fixture_->game()->hd->wanted_map_mutex);
    return fixture_->game()->hd->wanted_map;
  }

  // Declared before the fixture and therefore destroyed after it: the upstream still exists while
  // the game is being torn down.
  Upstream upstream_;
  std::unique_ptr<GameFixture> fixture_;
};

TEST_F(SchemeServer, ServesStoredFilesWithTheirTypeAndTheFixedHeaders) {
  const std::string page = "<html><img src=\"" + game_origin() + "/a.png\"></html>";
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  // An empty path and "/" both stand for the page "oyna". In the HTML and CSS bodies the asset
  // base has been replaced by the game's origin. "js/main.js" is of kind "u", so "v=99" does not
  // send it to the network.
  const Case cases[] = {
      {"/assets/a.png", kPng, "image/png"},
      {"//assets/a.png", kPng, "image/png"},
      {"/%61ssets/a.png", kPng, "image/png"},
      {"/https://" + kDomain + "/assets/a.png", kPng, "image/png"},
      {"/" + game_origin() + "/assets/a.png", kPng, "image/png"},
      {"", page, "text/html; charset=utf-8"},
      {"/", page, "text/html; charset=utf-8"},
      {"/oyna?x=1", page, "text/html; charset=utf-8"},
      {"/style.css", "a{background:url(" + game_origin() + "/img/a.png)}", "text/css"},
      {"/js/main.js?v=99", "main", "text/javascript"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const shell::SchemeResponse a = get(c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers, headers_of(c.type));
  }
  // HEAD is answered like GET, body included.
  const shell::SchemeResponse head = serve(request("HEAD", "/assets/a.png"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, kPng);
  // Without this check a reply fetched from the network could pass as a stored one; it shows that
  // every answer above came from the store.
  EXPECT_TRUE(upstream_.seen().empty());
}

TEST_F(SchemeServer, AUriThatDoesNotParseIsNotFoundAndNeverForwarded) {
  for (const std::string method : {"GET", "POST"}) {
    shell::SchemeRequest r = request(method, "/oyna");
    // The helper puts a valid origin in front of each path, so the malformed URI has to be set
    // afterwards. POST is tried too because it would otherwise go straight to forwarding.
    r.uri = "1x://" + kDomain + "/oyna";
    SCOPED_TRACE(method + " " + r.uri);
    const shell::SchemeResponse a = serve(r);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "not found");
  }
  EXPECT_TRUE(upstream_.seen().empty());
}

TEST_F(SchemeServer, HonoursARangeExceptOnDocumentsThatAreServedWhole) {
  // The header name is in lower case here and capitalised further down, so both spellings have to
  // be recognised. The range includes both ends: 0-99 is 100 bytes.
  const shell::Header range{"range", "bytes=0-99"};
  const shell::SchemeResponse part = get("/assets/a.png", {range});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kPng.substr(0, 100));
  EXPECT_EQ(part.headers, headers_of("image/png", {{"Content-Range", "bytes 0-99/1000"}}));

  // A suffix range counts from the end: the last 100 of 1000 bytes are 900 to 999.
  const shell::SchemeResponse tail = get("/assets/a.png", {{"Range", "bytes=-100"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, kPng.substr(900));
  EXPECT_EQ(tail.headers.back().second, "bytes 900-999/1000");

  for (const char* path : {"/style.css", "/oyna", "/", "/assets/maps2/m3/map.json"}) {
    const shell::SchemeResponse whole = get(path, {range});
    EXPECT_EQ(whole.status, 200) << path;
    // Four headers are the Content-Type and the three fixed ones, so a Content-Range on a document
    // served whole would make it five.
    EXPECT_EQ(whole.headers.size(), 4u) << path;
  }
  // The last byte of the file is 999, so a range from 1000 covers nothing. It is then ignored and
  // the whole file sent with 200, not refused with 416.
  const shell::SchemeResponse unusable = get("/assets/a.png", {{"Range", "bytes=1000-"}});
  EXPECT_EQ(unusable.status, 200);
  EXPECT_EQ(unusable.body, kPng);
}

TEST_F(SchemeServer, AStaleStampGoesToTheNetworkAndOtherKindsIgnoreTheVersion) {
  // The upstream's bodies differ from the stored ones, so the body alone tells the source. Paths
  // under "assets/" are asked from the asset base, hence "/cdn", and the query goes along so that
  // the origin sees the wanted version.
  upstream_.route("/cdn/assets/c.js?v=8", {200, "c eight", "Content-Type: text/javascript\r\n"});
  upstream_.route("/cdn/assets/ad/x.js?v=6", {200, "a six", ""});
  struct Case {
    const char* path;
    const char* body;
    bool net;
  };
  // A request without "v=" takes the stored file whatever its stamp. For "assets/ad/x.js" the
  // stamp is the 5 of its directory, so "v=5" is answered from the store and "v=6" is stale.
  const Case cases[] = {
      {"/assets/c.js?v=7", "c seven", false},   {"/assets/c.js", "c seven", false},
      {"/assets/c.js?v=7#x", "c seven", false}, {"/assets/c.js?v=8", "c eight", true},
      {"/assets/u.js?v=8", "u seven", false},   {"/assets/ad/x.js?v=5", "a five", false},
      {"/assets/ad/x.js?v=6", "a six", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const shell::SchemeResponse a = get(c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(shell::find_header(a.headers, "x-vo-net") != nullptr, c.net);
  }
}

TEST_F(SchemeServer, AnIncompleteGroupIsServedFromTheFallbackRecordOrAskedFromTheNetwork) {
  upstream_.route("/cdn/assets/hd/only.png", {200, "net only", "Content-Type: image/png\r\n"});
  EXPECT_EQ(get("/assets/hd/tile.png").body, "low tile");
  EXPECT_EQ(get("/assets/hd/ready.png").body, "hd ready");
  const shell::SchemeResponse only = get("/assets/hd/only.png");
  EXPECT_EQ(only.body, "net only");
  EXPECT_EQ(only.headers, headers_of("image/png", {{"x-vo-net", "1"}}));

  // The game stays open: the next request has to see the group as complete without a reopening or
  // a new fixture.
  fixture_->mark_ready({"hd1"});
  EXPECT_EQ(get("/assets/hd/tile.png").body, "hd tile");
  EXPECT_EQ(get("/assets/hd/only.png").body, "hd only");
}

TEST_F(SchemeServer, MapDocumentsLoseTheirHdEntriesWhileAGroupOfTheirMapIsIncomplete) {
  // The map m1 lists G1, whose pack hd1 is not ready, so its document loses the "hd" entry and
  // gains sorted keys.
  EXPECT_EQ(get("/assets/maps2/m1/map.json").body, kStrippedMap);
  EXPECT_EQ(get("/assets/maps2/m2/map.json").body, kMap);  // every listed group ready
  EXPECT_EQ(get("/assets/maps2/m3/map.json").body, kMap);  // not in the manifest's maps
  // "dup" stands for its second position, whose pack is missing.
  EXPECT_EQ(get("/assets/maps2/m4/map.json").body, kStrippedMap);
  fixture_->mark_ready({"hd1", "hd3"});
  EXPECT_EQ(get("/assets/maps2/m1/map.json").body, kMap);
  EXPECT_EQ(get("/assets/maps2/m4/map.json").body, kMap);
}

TEST_F(SchemeServer, AMapDocumentRequestSetsTheWantedMapBeforeTheStoreIsAsked) {
  // None means that no map was asked for yet. The last check sets an empty name, which is a value
  // of its own and must not be taken for none.
  EXPECT_EQ(wanted_map(), std::nullopt);
  get("/assets/maps2/m1/map.json");
  EXPECT_EQ(wanted_map(), "m1");
  // Not in the store: the wanted map is set all the same, then the network is asked.
  EXPECT_EQ(get("/assets/maps2/m9/map.json").status, 404);
  EXPECT_EQ(wanted_map(), "m9");
  // None of these paths is a map document: one has the reserved name "hd", one lacks the map
  // directory, one lies a level too deep and one is a picture. Each must leave the earlier map in
  // place.
  for (const char* other : {"/assets/maps2/hd/x.json", "/assets/maps2/m1.json",
                            "/assets/maps2/m1/sub/x.json", "/assets/a.png"}) {
    get(other);
    EXPECT_EQ(wanted_map(), "m9") << other;
  }
  get("/assets/maps2//x.json");
  EXPECT_EQ(wanted_map(), "");
}

TEST_F(SchemeServer, ForwardsOtherMethodsToTheSiteWithTheListedHeadersAndTheBody) {
  upstream_.route("/api/login?a=1", {200, "welcome", "Content-Type: application/json\r\n"});
  const shell::SchemeResponse a = serve(request(
      "POST", "/api/login?a=1#frag",
      {{"Content-Type", "application/json"}, {"Cookie", "c=1"}, {"Authorization", "Bearer t"}},
      R"({"user":"a"})"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "welcome");
  EXPECT_EQ(a.headers, headers_of("application/json", {{"x-vo-net", "1"}}));
  const auto seen = upstream_.seen();
  // An ASSERT, because the lines below index the list and must not run when it is empty.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/login?a=1");
  EXPECT_EQ(seen[0].body, R"({"user":"a"})");
  // The site sees its own https origin, not the custom scheme from which the page was loaded.
  EXPECT_EQ(seen[0].header("Origin"), "https://" + kDomain);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t");
  // Cookie is not among the headers passed on, although Authorization is.
  EXPECT_EQ(seen[0].header("Cookie"), "");
}

TEST_F(SchemeServer, NetworkAnswersArePassedOnAndOnlyA200DocumentIsRewritten) {
  const std::string cdn = upstream_.url("/cdn");
  upstream_.route("/new.css", {200, "url(" + cdn + "/x.png)", "Content-Type: text/css\r\n"});
  upstream_.route("/bad.css", {500, "url(" + cdn + "/x.png)", "Content-Type: text/css\r\n"});
  upstream_.route("/new.js", {200, "url(" + cdn + "/x.png)", ""});
  upstream_.route("/cdn/assets/x.png?v=3",
                  {206, "part", "Content-Type: image/png\r\nContent-Range: bytes 0-3/9\r\n"});
  // Rewriting needs both a document and status 200. The error page "/bad.css" keeps the asset base
  // because of its 500, and "/new.js" keeps it because a script is not rewritten.
  EXPECT_EQ(get("/new.css").body, "url(" + game_origin() + "/x.png)");
  const shell::SchemeResponse bad = get("/bad.css");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "url(" + cdn + "/x.png)");
  EXPECT_EQ(get("/new.js").body, "url(" + cdn + "/x.png)");
  // No route is set for this path, so the 404 is the upstream's own and is passed on with the
  // network mark. The reply names no usable type, which gives "application/octet-stream".
  const shell::SchemeResponse missing = get("/nothing.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers, headers_of("application/octet-stream", {{"x-vo-net", "1"}}));
  const shell::SchemeResponse part =
      get("/assets/x.png?v=3#f", {{"Range", "bytes=0-3"}, {"Accept", "image/*"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers,
            headers_of("image/png", {{"x-vo-net", "1"}, {"Content-Range", "bytes 0-3/9"}}));
  const auto seen = upstream_.seen();
  // One for each get above, in order: three documents, the missing picture and the part. Index 4
  // is therefore the part, whose Range and Accept headers must have reached the origin.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].target, "/cdn/assets/x.png?v=3");
  EXPECT_EQ(seen[4].header("Range"), "bytes=0-3");
  EXPECT_EQ(seen[4].header("Accept"), "image/*");
}

TEST_F(SchemeServer, AnUnreadablePackIsReportedAndAskedFromTheNetwork) {
  upstream_.route("/cdn/assets/broken.png", {200, "from net", "Content-Type: image/png\r\n"});
  ::testing::internal::CaptureStderr();
  const shell::SchemeResponse a = get("/assets/broken.png");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.body, "from net");
  EXPECT_TRUE(err.starts_with("pack read assets/broken.png: ")) << err;
  // One newline means one line for the failure, even though the text of the cause comes from
  // elsewhere.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(SchemeServer, OfflineGetAndHeadFallBackToTheStoredCopyAndOtherMethodsGet502) {
  go_offline();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::vector<shell::Header> headers;
  };
  const std::vector<shell::Header> offline = headers_of("text/plain");
  // A stale copy is better than none here: "c.js?v=8" gets the stored file of stamp 7, marked as
  // offline. "only.png" gets 502 because its group is incomplete and it has no fallback record.
  // PUT on a stored file gets 502 as well, since the stored copy answers only GET and HEAD.
  const Case cases[] = {
      {"GET", "/assets/c.js?v=8", 200, "c seven",
       headers_of("text/javascript", {{"x-vo-offline", "1"}})},
      {"HEAD", "/assets/c.js?v=8", 200, "c seven",
       headers_of("text/javascript", {{"x-vo-offline", "1"}})},
      {"GET", "/assets/hd/only.png", 502, "offline", offline},
      // The fallback record of a stale stamped record, whole.
      {"GET", "/assets/hd/tile.js?v=8", 200, "low tile 7",
       headers_of("text/javascript", {{"x-vo-offline", "1"}})},
      {"GET", "/assets/skin.css?v=8", 200, "url(" + game_origin() + "/b.png)",
       headers_of("text/css", {{"x-vo-offline", "1"}})},
      {"GET", "/assets/broken.png", 502, "offline", offline},
      {"GET", "/nothing.png", 502, "offline", offline},
      {"POST", "/api/login", 502, "offline", offline},
      {"PUT", "/assets/a.png", 502, "offline", offline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ::testing::internal::CaptureStderr();
    // Every case asks for bytes 0-1, yet the table expects 200 and full bodies: a stored copy
    // served offline ignores the range.
    const shell::SchemeResponse a =
        serve(request(c.method, c.path, {{"Range", "bytes=0-1"}}, "body"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers, c.headers);
    // For the broken pack the read failure is reported on stderr, so only the other cases can
    // demand silence.
    if (c.path != "/assets/broken.png") {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(SchemeServer, AnAssetBaseWithoutASchemeIsNeverFetchedAndFallsBackOffline) {
  const std::string host_port = upstream_.url("").substr(std::string("http://").size());
  fixture_->use_options(
      options_from({{"VO_TEST", "1"}, {"VO_ASSET_BASE", (host_port + "/cdn").c_str()}}));
  // Both routes would answer if a request went out. The stored body and the 502 below therefore
  // prove that nothing was fetched.
  upstream_.route("/cdn/assets/c.js?v=8", {200, "from net", ""});
  upstream_.route("/cdn/assets/hd/only.png", {200, "from net", ""});
  ::testing::internal::CaptureStderr();
  const shell::SchemeResponse stored = get("/assets/c.js?v=8");
  const shell::SchemeResponse missing = get("/assets/hd/only.png");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "c seven");
  EXPECT_EQ(stored.headers, headers_of("text/javascript", {{"x-vo-offline", "1"}}));
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, "offline");
  EXPECT_TRUE(upstream_.seen().empty());
}

TEST_F(SchemeServer, WithoutAGameEveryRequestGets503WithoutHeadersOrLogLine) {
  // Test mode is on so that the order of checks shows: without a game the report path is not
  // answered 204, the gateway path not 403, and no request line is written.
  fixture_->use_options(options_from({{"VO_TEST", "1"}}));
  for (const char* path : {"/__test/report", "/oyna", "/gw/x"}) {
    ::testing::internal::CaptureStderr();
    const shell::SchemeResponse a =
        testing::serve([] { return std::shared_ptr<Game>(); }, request("POST", path, {}, "x"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body, "not ready");
    EXPECT_TRUE(a.headers.empty());
  }
}

TEST_F(SchemeServer, TestModeBlocksOtherMethodsAndTheGatewayAndApiPaths) {
  // The variable is set but empty, and the guard is expected all the same: being set is enough to
  // turn test mode on.
  fixture_->use_options(options_from({{"VO_TEST", ""}}));
  // The method is compared with its case, so "get" is refused. The path is judged after
  // normalisation: "/%67w" becomes "gw", and the last one becomes "api/v1". For the gateway the
  // two letters suffice, as "gwfoo" shows.
  const std::pair<std::string, std::string> blocked[] = {
      {"POST", "/oyna"},        {"OPTIONS", "/assets/a.png"},
      {"get", "/assets/a.png"}, {"GET", "/gw/x"},
      {"GET", "/gwfoo"},        {"HEAD", "/api/x"},
      {"GET", "/%67w"},         {"GET", "/https://" + kDomain + "/api/v1?x=1"},
  };
  for (const auto& [method, path] : blocked) {
    SCOPED_TRACE(method + " " + path);
    ::testing::internal::CaptureStderr();
    const shell::SchemeResponse a = serve(request(method, path));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "test guard");
    EXPECT_EQ(a.headers, headers_of("text/plain"));
    const std::string line = "test guard: blocked " + method + " " +
                             normalize_path(split_uri(request(method, path).uri)->raw_path) + "\n";
    // Only the start is compared, because test mode also writes its line for the request itself
    // after the guard's.
    EXPECT_TRUE(err.starts_with(line)) << err;
  }
  EXPECT_TRUE(upstream_.seen().empty());
  // The API rule includes the slash: "apix" does not begin with "api/" and goes out to the
  // network.
  upstream_.route("/apix", {200, "apix", ""});
  EXPECT_EQ(get("/apix").body, "apix");
}

TEST_F(SchemeServer, TestModeLogsPageReportsAndOneLinePerRequest) {
  fixture_->use_options(options_from({{"VO_TEST", "1"}}));
  const std::string report = R"({"title":"Velmo \"Online\"","text":"a\\b"})";
  ::testing::internal::CaptureStderr();
  const shell::SchemeResponse a = serve(request("POST", "/__test/report", {}, report));
  // Neither the method nor a query matters for the report path. The body holds a newline, a
  // carriage return and an invalid byte, which the log must show as \n, \r and U+FFFD so that page
  // text cannot begin a log line of its own.
  const shell::SchemeResponse b =
      serve(request("GET", "/__test/report?x", {}, "line\nforged: 1\r\xff"));
  const shell::SchemeResponse c = get("/assets/a.png?v=%0A");
  const shell::SchemeResponse d = get("/missing\n.png");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers, headers_of("text/plain"));
  EXPECT_EQ(b.status, 204);
  EXPECT_EQ(d.status, 404);

  const std::string uri = game_origin();
  // The report is escaped for the regex so that its braces, backslashes and quotes are matched
  // literally. Each "\\\\n" in this source matches a backslash and the letter n in the log, not a
  // line break.
  const std::regex expected(
      "page report: " + std::regex_replace(report, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") +
      "\ngame: 204 local " + uri +
      "/__test/report [0-9]+B [0-9]+ms\n"
      "page report: line\\\\nforged: 1\\\\r\xef\xbf\xbd\n"
      "game: 204 local " +
      uri +
      "/__test/report\\?x 0B [0-9]+ms\n"
      "game: 200 local " +
      uri +
      "/assets/a.png\\?v=%0A 1000B [0-9]+ms\n"
      "game: 404 net " +
      uri + "/missing\\\\n.png 8B [0-9]+ms\n");
  // regex_match has to cover the whole capture, so an extra line, a missing one or a changed order
  // fails the test.
  EXPECT_TRUE(std::regex_match(err, expected)) << err;

  // Outside test mode the report path is an ordinary path.
  fixture_->use_options(options_from({{"VO_TEST", nullptr}}));
  ::testing::internal::CaptureStderr();
  // The report path is now forwarded like any POST, and the upstream, having no route for it,
  // gives the 404.
  EXPECT_EQ(serve(request("POST", "/__test/report", {}, report)).status, 404);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SchemeServer, TheHandlerAnswersFromItsOwnThreadAndAFailureAnswers500) {
  std::promise<shell::SchemeResponse> answered;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id answerer;
  shell::SchemeResponder responder([&](shell::SchemeResponse r) {
    // The thread id is stored before the promise is set. Waiting on the future then makes it
    // visible to the test's thread, so reading it below is no data race.
    answerer = std::this_thread::get_id();
    answered.set_value(std::move(r));
  });
  scheme_handler(fixture_->source(), request("GET", "/assets/a.png"), responder, start_detached);
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(vo::testing::kPatience), std::future_status::ready);
  EXPECT_EQ(future.get().body, kPng);
  EXPECT_NE(answerer, caller);

  ::testing::internal::CaptureStderr();
  // The game source itself throws, which is before any game is known. The answer still has the
  // usual headers, unlike the 503 for a missing game, and the newline of the message is escaped in
  // the log.
  const shell::SchemeResponse failed =
      testing::serve([]() -> std::shared_ptr<Game> { throw std::runtime_error("slot\nbroken"); },
                     request("GET", "/oyna"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "game: request failed: slot\\nbroken\n");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.headers, headers_of("text/plain"));
}

TEST_F(SchemeServer, APathWithADotDotSegmentIsNeverForwarded) {
  struct Case {
    std::string method;
    std::string path;
    bool forwarded;
  };
  // "%2e%2e" and "..%2f" become ".." segments only by decoding, so the check has to look at the
  // decoded path. A segment counts when it is exactly "..": "a..b.png", "..png" and "x.." are
  // ordinary names.
  const Case cases[] = {
      {"GET", "/assets/../../secret.txt", false},
      {"GET", "/assets/%2e%2e/%2E%2E/secret.txt", false},
      {"GET", "/assets/..%2f..%2f..%2fsecret.txt", false},
      {"HEAD", "/assets/x/..", false},
      {"POST", "/api/..%2Fadmin", false},
      // Dots that are no segment of their own leave nothing.
      {"GET", "/assets/a..b.png", true},
      {"GET", "/assets/..png", true},
      {"GET", "/assets/x../y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The upstream keeps its list over all cases, so each case compares with the count from just
    // before it.
    const std::size_t seen = upstream_.seen().size();
    const shell::SchemeResponse a = serve(request(c.method, c.path));
    EXPECT_EQ(upstream_.seen().size(), seen + (c.forwarded ? 1 : 0));
    // Both outcomes are 404: the server's own refusal, or the upstream's reply for a path without
    // a route. The body and the network mark below tell them apart.
    EXPECT_EQ(a.status, 404);
    if (!c.forwarded) {
      EXPECT_EQ(a.body, "not found");
      EXPECT_EQ(a.headers, headers_of("text/plain"));
    } else {
      EXPECT_EQ(shell::find_header(a.headers, "x-vo-net") != nullptr, true);
    }
  }
}

// Long bodies: stored files and forwarded replies of more than 1 MiB reach the page as a stream
// that the request's thread writes while the test reads it.
class SchemeServerLongBodiesConcurrent : public ::testing::Test {
 protected:
  // 3145851 bytes: well past the 1 MiB from which bodies are streamed, and no multiple of the 256
  // KiB read size. A stored file takes 12 full pieces and a last one of 123 bytes, so a mistake at
  // the tail would show.
  static constexpr std::size_t kLong = (3 << 20) + 123;

  SchemeServerLongBodiesConcurrent() {
    ReleaseSpec spec;
    spec.live = upstream_.url("");
    spec.asset_base = upstream_.url("/cdn/");
    spec.packs = {{"base", ""}, {"short", ""}};
    spec.shards = {{
        file("assets/long.png", long_bytes()),
        file("assets/long.css", std::string(kLong, 'c')),
        file("assets/cut.png", long_bytes(), "short"),
    }};
    fixture_ = std::make_unique<GameFixture>(spec);
    fixture_->open();
  }
  // Joins the request threads while the game and the upstream that they use still exist.
  ~SchemeServerLongBodiesConcurrent() override { threads_->close_and_join(vo::testing::kPatience); }

  static const std::string& long_bytes() {
    static const std::string bytes = vo::testing::pattern_bytes(kLong, 11);
    return bytes;
  }

  // The head of the answer, from a request on its own thread.
  shell::SchemeResponse head_of(shell::SchemeRequest r) {
    // Shared, because the responder moves to the request's thread and can outlive this call: the
    // head arrives while that thread is still writing the body. A second answer would make
    // set_value throw.
    auto head = std::make_shared<std::promise<shell::SchemeResponse>>();
    scheme_handler(
        fixture_->source(), std::move(r),
        shell::SchemeResponder([head](shell::SchemeResponse a) { head->set_value(std::move(a)); }),
        threads_->starter());
    auto future = head->get_future();
    EXPECT_EQ(future.wait_for(vo::testing::kPatience), std::future_status::ready);
    return future.get();
  }

  // Waits until every request's thread has ended; later requests start in a fresh group.
  void wait_for_requests() {
    // Closing is final for a group, and a closed one starts no further thread, hence the new group
    // below. A failed ASSERT leaves only this helper, so the test goes on with the old group.
    ASSERT_TRUE(threads_->close_and_join(vo::testing::kPatience));
    threads_ = std::make_unique<ThreadGroup>();
  }

  // Every body byte of the answer: the whole body, or what its stream gives to the end.
  static std::optional<std::string> body_of(shell::SchemeResponse& a) {
    if (!a.stream) return a.body;
    return a.stream->read_all();
  }

  Upstream upstream_;
  std::unique_ptr<GameFixture> fixture_;
  std::unique_ptr<ThreadGroup> threads_ = std::make_unique<ThreadGroup>();
};

TEST_F(SchemeServerLongBodiesConcurrent, StoredFilesGoOutInPiecesWhileDocumentsStayWhole) {
  fixture_->use_options(options_from({{"VO_TEST", "1"}}));
  const std::string& bytes = long_bytes();
  struct Case {
    std::string method;
    std::string path;
    std::vector<shell::Header> headers;
    int status;
    bool streamed;
    std::string body;
    std::vector<shell::Header> answer_headers;
  };
  // The length of the answer decides, not that of the file: "bytes=100-" leaves 3145751 bytes and
  // is streamed, while "bytes=5-9" is 5 bytes and comes in the body. Both have status 206.
  const Case cases[] = {
      {"GET", "/assets/long.png", {}, 200, true, bytes, headers_of("image/png")},
      {"HEAD", "/assets/long.png", {}, 200, true, bytes, headers_of("image/png")},
      {"GET",
       "/assets/long.png",
       {{"Range", "bytes=100-"}},
       206,
       true,
       bytes.substr(100),
       headers_of("image/png",
                  {{"Content-Range", vo::format("bytes 100-{}/{}", kLong - 1, kLong)}})},
      {"GET",
       "/assets/long.png",
       {{"Range", "bytes=5-9"}},
       206,
       false,
       bytes.substr(5, 5),
       headers_of("image/png", {{"Content-Range", vo::format("bytes 5-9/{}", kLong)}})},
      // A style sheet may be rewritten: it is read whole.
      {"GET", "/assets/long.css", {}, 200, false, std::string(kLong, 'c'), headers_of("text/css")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ::testing::internal::CaptureStderr();
    shell::SchemeRequest r = request(c.method, c.path, c.headers);
    shell::SchemeResponse a = head_of(r);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers, c.answer_headers);
    EXPECT_EQ(a.stream != nullptr, c.streamed);
    if (a.stream) {
      EXPECT_EQ(a.body, "");
      // The length announced with the head is that of the range, not of the stored file.
      EXPECT_EQ(a.stream_length, static_cast<std::int64_t>(c.body.size()));
    }
    // The body is read before the wait, because the request's thread writes it while the reader
    // takes it and ends only after the last byte.
    EXPECT_EQ(body_of(a), c.body);
    wait_for_requests();
    // The request's line comes once the body has ended, with every byte that went out.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(
        err, std::regex("game: " + std::to_string(c.status) + " local " +
                        std::regex_replace(r.uri, std::regex(R"([.?])"), R"(\$&)") + " " +
                        std::to_string(c.body.size()) + "B [0-9]+ms\n")))
        << err;
  }
  EXPECT_TRUE(upstream_.seen().empty());
}

TEST_F(SchemeServerLongBodiesConcurrent, APackThatEndsInsideALongFileIsFoundBeforeTheHead) {
  upstream_.route("/cdn/assets/cut.png", {200, "from net", "Content-Type: image/png\r\n"});
  // 300 KiB is more than one 256 KiB piece, so a check of the first piece alone would not notice
  // the cut. It has to be found before the head goes out, since after a 200 for the stored file
  // the request could no longer turn to the network.
  std::filesystem::resize_file(pack_path(fixture_->root(), "short"), 300 << 10);
  ::testing::internal::CaptureStderr();
  shell::SchemeResponse a = head_of(request("GET", "/assets/cut.png"));
  wait_for_requests();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.stream, nullptr);
  EXPECT_EQ(a.body, "from net");
  EXPECT_EQ(err, "pack read assets/cut.png: failed to fill whole buffer\n");
}

TEST_F(SchemeServerLongBodiesConcurrent, LongForwardedRepliesAreStreamedAsTheyArrive) {
  const std::string cdn = upstream_.url("/cdn");
  const std::string& bytes = long_bytes();
  // Streaming does not depend on the status: the long 404 body goes out as a stream as well. The
  // style sheet is padded with spaces to pass 1 MiB, which shows that the need to rewrite
  // outweighs the length.
  upstream_.route("/cdn/assets/net.bin", {200, bytes, "Content-Type: image/png\r\n"});
  upstream_.route("/cdn/assets/gone.bin", {404, bytes, ""});
  upstream_.route("/net.css", {200, "url(" + cdn + "/x.png)" + std::string(kLong, ' '),
                               "Content-Type: text/css\r\n"});
  struct Case {
    const char* path;
    int status;
    bool streamed;
    std::string body;
    std::vector<shell::Header> headers;
  };
  const Case cases[] = {
      {"/assets/net.bin", 200, true, bytes, headers_of("image/png", {{"x-vo-net", "1"}})},
      {"/assets/gone.bin", 404, true, bytes,
       headers_of("application/octet-stream", {{"x-vo-net", "1"}})},
      // A 200 style sheet is rewritten, so it is read whole.
      {"/net.css", 200, false, "url(" + game_origin() + "/x.png)" + std::string(kLong, ' '),
       headers_of("text/css", {{"x-vo-net", "1"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    shell::SchemeResponse a = head_of(request("GET", c.path));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers, c.headers);
    EXPECT_EQ(a.stream != nullptr, c.streamed);
    EXPECT_EQ(body_of(a), c.body);
  }
}

// An upstream that sends a body without end.
bool endless(const net::testing::ServerRequest&, net::testing::Conn& conn) {
  // No Content-Length is given, so the client cannot know the size beforehand and the body could
  // end only with the connection.
  if (!conn.send("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n")) {
    return false;
  }
  const std::string piece(64 * 1024, 'x');
  // The loop has no end of its own: it stops when send fails, which is when the other side has
  // closed the connection.
  while (conn.send(piece)) {
  }
  return false;
}

TEST_F(SchemeServerLongBodiesConcurrent, AnEndlessReplyIsCutAtTheBoundOrWhenThePageGoes) {
  net::testing::LocalServer upstream(endless);
  // The override of the asset base sends requests under "assets/" to the endless server instead of
  // the fixture's own upstream. Test mode is on for the log line checked below.
  fixture_->use_options(
      options_from({{"VO_TEST", "1"}, {"VO_ASSET_BASE", upstream.url("/cdn").c_str()}}));
  const shell::SchemeRequest r = request("GET", "/assets/endless.png");
  // Read to its end, the stream breaks at the bound of a forwarded reply.
  ::testing::internal::CaptureStderr();
  shell::SchemeResponse a = head_of(r);
  ASSERT_NE(a.stream, nullptr);
  EXPECT_EQ(a.headers, headers_of("image/png", {{"x-vo-net", "1"}}));
  std::uint64_t got = 0;
  std::vector<char> buf(1 << 16);
  shell::BodyStream::Read read{shell::BodyStream::State::pending};
  while ((read = a.stream->read_waiting(buf)).state == shell::BodyStream::State::bytes) {
    got += read.size;
  }
  // A cut body ends as failed, not as a normal end, so that the reader does not take the part it
  // has for the whole.
  EXPECT_EQ(read.state, shell::BodyStream::State::failed);
  // The bound is 128 MiB. The piece that would cross it need not be delivered, so the test allows
  // up to 1 MiB less, but never a byte more.
  EXPECT_LE(got, std::uint64_t{128} << 20);
  EXPECT_GT(got, std::uint64_t{127} << 20);
  wait_for_requests();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The status is still 200, since the head had gone out long before the cut. The byte count is
  // the sum that the reader received.
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex("game: 200 net " + std::regex_replace(r.uri, std::regex(R"([.?])"), R"(\$&)") +
                 " " + std::to_string(got) + "B [0-9]+ms\n")))
      << err;

  // A page that goes after the head: the request's thread ends, and so does the transfer.
  ::testing::internal::CaptureStderr();
  shell::SchemeResponse gone = head_of(r);
  ASSERT_NE(gone.stream, nullptr);
  gone.stream->close();
  // The upstream would go on sending, so this join succeeds in time only if the closed stream
  // makes the writing thread give up.
  wait_for_requests();
  (void)::testing::internal::GetCapturedStderr();
}

// Requests on their own threads, all at once, while the HD downloader completes a group under
// them: each is answered once, with the stored bytes of either side of the change.
class SchemeServerConcurrent : public SchemeServer {};

// Sends 40 requests at once, 10 for each of 4 paths, and checks them after the join, when no
// thread can add an answer any more.
TEST_F(SchemeServerConcurrent, RequestsOnTheirOwnThreadsWhileAGroupCompletes) {
  // Two bodies are allowed where G1 matters, because a request may look at the group before or
  // after it completes. The other two paths do not depend on it and have one right answer.
  const std::map<std::string, std::set<std::string>> answers = {
      {"/assets/a.png", {kPng}},
      {"/assets/hd/tile.png", {"low tile", "hd tile"}},
      {"/assets/maps2/m1/map.json", {kStrippedMap, kMap}},
      {"/assets/hd/ready.png", {"hd ready"}},
  };
  std::mutex mu;
  std::vector<std::pair<std::string, shell::SchemeResponse>> got;  // guarded by mu
  // Declared after the mutex and the list, so it is destroyed before them; the responders on its
  // threads refer to both.
  ThreadGroup threads;
  int sent = 0;
  for (int round = 0; round < 10; ++round) {
    // Half of the requests are already started, and some may still be running, when the group
    // becomes complete.
    if (round == 5) fixture_->mark_ready({"hd1"});
    for (const auto& [path, bodies] : answers) {
      // The path is captured by value because the responder is called on another thread, possibly
      // after this pass of the loop has ended.
      shell::SchemeResponder responder([&mu, &got, path](shell::SchemeResponse r) {
        std::lock_guard hold(mu);
        got.emplace_back(path, std::move(r));
      });
      scheme_handler(fixture_->source(), request("GET", path), responder, threads.starter());
      ++sent;
    }
  }
  ASSERT_TRUE(threads.close_and_join(vo::testing::kPatience));
  std::lock_guard hold(mu);
  // Equal counts mean one answer for each request, given that a lost one and a doubled one do not
  // cancel out.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(sent));
  for (const auto& [path, answer] : got) {
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_TRUE(answers.at(path).contains(answer.body)) << path << ": " << answer.body;
  }
  EXPECT_EQ(wanted_map(), "m1");
  // A closed group starts no request thread: the request is answered 500 at once.
  shell::SchemeResponse refused;
  scheme_handler(fixture_->source(), request("GET", "/assets/a.png"),
                 shell::SchemeResponder([&](shell::SchemeResponse r) { refused = std::move(r); }),
                 threads.starter());
  // Read without a wait or a lock: when the start is refused, the responder runs on the calling
  // thread before scheme_handler returns.
  EXPECT_EQ(refused.status, 500);
}

}  // namespace
}  // namespace vo::game
