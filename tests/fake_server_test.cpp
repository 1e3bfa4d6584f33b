// Tests of the test infrastructure as the patcher's tests use it: a release from the release
// builder (or from vo_release) served by FakePatchServer and read through the launcher's HTTP
// client, fault rules and the request log seen from C++, and the release tool's layout rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/net/http_client.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "vopack/crypto.h"
#include "vopack/manifest.h"
#include "vopack/pack_cipher.h"
#include "vopack/shard.h"
#include "vopack/signature.h"

namespace {

using vo::testing::FakePatchServer;
using vo::testing::ReleaseSpec;
using vo::testing::TempDir;

// 1,048,576 bytes, the body limit given to each fetch; the files of a release built here hold
// 3,003 bytes together.
constexpr std::size_t kMaxBody = 1 << 20;

// Releases built with different numbers differ only in seq and build, which is enough to tell
// their latest.json files apart. The 3000-byte file makes the pack long enough for the range
// 100-149 and for a cut after 100 bytes.
ReleaseSpec two_file_release(std::uint64_t seq) {
  ReleaseSpec spec;
  spec.seq = seq;
  spec.build = "b" + std::to_string(seq);
  spec.packs = {{"base", ""}};
  spec.shards.resize(1);
  // The first element spells out its pair type so that the list's element type can be deduced; the
  // second, in plain braces, converts to it.
  for (auto [name, content] :
       {std::pair<std::string, std::string>{"a.txt", std::string(3000, 'a')}, {"b.txt", "bee"}}) {
    vo::testing::ReleaseFile f;
    f.name = name;
    f.content = content;
    f.pack = "base";
    spec.shards[0].push_back(f);
  }
  return spec;
}

// Throws on failure because ASSERT macros work only in functions returning void; the exception
// fails the calling test with the error's text.
vo::net::HttpClient client() {
  auto c = vo::net::HttpClient::create();
  if (!c) throw std::runtime_error(c.error());
  return std::move(c).value();
}

// An HTTP error status such as 503 still comes back as a successful Result, with the status in the
// response. A failed Result means that no complete reply was obtained.
vo::net::Result<vo::net::Response> get(const vo::net::HttpClient& c, const std::string& url,
                                       std::vector<vo::net::Header> headers = {}) {
  vo::net::Request r;
  r.url = url;
  r.headers = std::move(headers);
  return c.fetch(r, kMaxBody);
}

TEST(FakePatchServer, ServesABuiltReleaseToTheAppClient) {
  TempDir dir;
  const auto built = vo::testing::build_release(two_file_release(3), dir / "release");
  FakePatchServer server(dir / "release");
  const auto http = client();

  auto latest = get(http, server.url("latest.json"));
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(latest->status, 200);
  EXPECT_EQ(latest->body, built.latest);
  auto doc = vo::vopack::read_latest(latest->body);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->seq, 3u);

  const std::string pack = vo::testing::read_file(dir / "release" / "packs" / "base.vop");
  // Both ends of the range are inclusive, so 100 to 149 is 50 bytes, matching substr(100, 50)
  // below. The path has a leading slash here and none above; url() takes both, and the log shows
  // both with one.
  auto part = get(http, server.url("/packs/base.vop"), {vo::net::range_between(100, 149)});
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, pack.substr(100, 50));
  ASSERT_NE(part->header("Content-Range"), nullptr);
  EXPECT_EQ(*part->header("Content-Range"), "bytes 100-149/" + std::to_string(pack.size()));

  const auto log = server.log();
  // Exactly two entries, in request order, also shows that the client sent nothing beyond the two
  // fetches.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/latest.json");
  EXPECT_FALSE(log[0].range.has_value());
  EXPECT_EQ(log[1].path, "/packs/base.vop");
  EXPECT_EQ(log[1].range, "bytes=100-149");
  EXPECT_EQ(log[1].status, 206);
  EXPECT_EQ(log[1].length, 50u);
  // For a reply delivered whole, the bytes sent equal the announced length; the aborted flag below
  // must agree.
  EXPECT_EQ(log[1].sent, 50u);
  EXPECT_FALSE(log[1].aborted);
  EXPECT_EQ(log[1].method, "GET");
}

TEST(FakePatchServer, RuleWithCountFailsTheFirstRequestsOnly) {
  TempDir dir;
  vo::testing::build_release(two_file_release(1), dir / "release");
  FakePatchServer server(dir / "release");
  const auto http = client();
  // The count of 2 uses the rule up after two matching requests, so the third one reaches the real
  // file.
  server.set_rule("/latest.json", R"({"status": 503, "body": "busy", "count": 2, "name": "busy"})");

  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = get(http, server.url("latest.json"));
    ASSERT_TRUE(r) << r.error();
    statuses.push_back(r->status);
    if (r->status == 503) {
      EXPECT_EQ(r->body, "busy");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200}));
  std::vector<std::string> rules;
  // A request that no rule touched is logged with an empty rule name, which is how the third entry
  // differs.
  for (const auto& e : server.log()) rules.push_back(e.rule);
  EXPECT_EQ(rules, (std::vector<std::string>{"busy", "busy", ""}));

  server.clear_log();
  EXPECT_TRUE(server.log().empty());
  server.set_rule("/packs/*");  // a rule without faults is allowed and applies to a prefix
  server.clear_rules();
  // The key is misspelt: an object with an unknown fault name is expected to give runtime_error,
  // while JSON that is not an object, as on the next line, gives invalid_argument.
  EXPECT_THROW(server.set_rule("/x", R"({"stauts": 500})"), std::runtime_error);
  EXPECT_THROW(server.set_rule("/x", "500"), std::invalid_argument);
}

TEST(FakePatchServer, BrokenBodiesReachTheClientAsFailuresAfterTheReply) {
  TempDir dir;
  vo::testing::build_release(two_file_release(1), dir / "release");
  FakePatchServer server(dir / "release");
  const auto http = client();
  const char* rules[] = {R"({"short": 10})", R"({"drop_after": 100})",
                         R"({"drop_after": 100, "drop": "rst"})"};
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    // Leaves just this pass's rule in force, so a failure can be put down to the rule named in the
    // trace.
    server.clear_rules();
    server.set_rule("/packs/base.vop", rule);
    auto r = get(http, server.url("packs/base.vop"));
    ASSERT_FALSE(r);
    // The headers arrived before the body broke, so the failure still carries status 200. That
    // sets it apart from a server that could not be reached.
    EXPECT_EQ(r.failure().status(), 200) << r.error();
  }
  // Each cut reply is logged as such.
  for (const auto& e : server.log()) EXPECT_TRUE(e.aborted) << e.rule;
}

TEST(FakePatchServer, ServesSeveralTreesAndStopsWithTheObject) {
  TempDir dir;
  const auto one = vo::testing::build_release(two_file_release(1), dir / "one");
  const auto two = vo::testing::build_release(two_file_release(2), dir / "two");
  const auto http = client();
  // Kept outside the block because the address is needed once the server object is gone.
  std::string base;
  {
    FakePatchServer server(dir / "one");
    base = server.base_url();
    server.mount("/v2", dir / "two");
    auto r1 = get(http, server.url("latest.json"));
    auto r2 = get(http, server.url("v2/latest.json"));
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->body, one.latest);
    EXPECT_EQ(r2->body, two.latest);
    // Mounting at a prefix already in use replaces its tree: the same URL that gave release 1
    // above now gives release 2.
    server.mount("/", dir / "two");
    auto r3 = get(http, server.url("latest.json"));
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->body, two.latest);
  }
  // The server was destroyed at the end of the block, so nothing answers at this address and the
  // failure must count as offline.
  auto gone = get(http, base + "/latest.json");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.failure().offline()) << gone.error();
}

TEST(FakePatchServer, LogParserReadsEveryField) {
  // The first three literals join into one log line. Its unknown key "new" must be ignored, the
  // blank line after it skipped, and the null range of the second record read as no range.
  const auto log = vo::testing::parse_served_requests(
      R"({"method": "HEAD", "path": "/p?x=1", "range": "bytes=1-", "status": 206, "length": 5, )"
      R"("sent": 3, "rule": "r", "aborted": true, "time": 0.5, "duration": 1, "new": [1]})"
      "\n\n"
      R"({"method": "GET", "path": "/q", "range": null, "status": 200, "aborted": false})");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "HEAD");
  EXPECT_EQ(log[0].path, "/p?x=1");
  EXPECT_EQ(log[0].range, "bytes=1-");
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].length, 5u);
  EXPECT_EQ(log[0].sent, 3u);
  EXPECT_EQ(log[0].rule, "r");
  EXPECT_TRUE(log[0].aborted);
  EXPECT_DOUBLE_EQ(log[0].time, 0.5);
  EXPECT_DOUBLE_EQ(log[0].duration, 1.0);
  EXPECT_FALSE(log[1].range.has_value());
  EXPECT_FALSE(log[1].aborted);
  // A field of the wrong type is an error, unlike an unknown field, which is passed over.
  EXPECT_THROW(vo::testing::parse_served_requests("{\"status\": \"x\"}"), std::runtime_error);
}

// ---- vo_release ----

struct ToolCase {
  const char* name;
  // Added to the command unquoted, so the shell splits it into separate arguments.
  std::string options;
  std::map<std::string, std::string> pack_of;        // stored file -> pack
  std::map<std::string, std::string> group_of_pack;  // pack -> group
  // The number expected in the manifest, which can be lower than the one asked for with --shards.
  std::size_t shards;
};

// Checks a release folder from the outside in: signature, manifest, packs, then each shard's
// entries down to the file bytes. A failed ASSERT leaves only this function, which keeps the lines
// after it from using an empty result.
void check_release(const ToolCase& c, const std::filesystem::path& out,
                   const std::map<std::string, std::string>& plain) {
  const std::string manifest = vo::testing::read_file(out / "manifest.json");
  // The signature covers the manifest's exact bytes, so it is checked against the text as read
  // from disk and not against a parsed form.
  const auto sig = vo::vopack::verify_sig(vo::testing::manifest_public_key(),
                                          vo::vopack::crypto::as_bytes(manifest),
                                          vo::testing::read_file(out / "manifest.json.sig"));
  EXPECT_TRUE(sig) << sig.error();
  auto top = vo::vopack::read_top(manifest);
  ASSERT_TRUE(top) << top.error();
  auto latest = vo::vopack::read_latest(vo::testing::read_file(out / "latest.json"));
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(latest->seq, top->seq);
  EXPECT_EQ(latest->build, top->build);

  std::map<std::string, std::string> groups;
  for (const auto& [name, info] : top->packs) groups[name] = info.group;
  EXPECT_EQ(groups, c.group_of_pack);
  EXPECT_EQ(top->shards.size(), c.shards);

  std::map<std::string, std::string> packs;
  // Each pack is read once here; the entries of all shards then cut their slices out of it.
  std::map<std::string, std::string> pack_bytes;
  for (const auto& [name, info] : top->packs) {
    pack_bytes[name] = vo::testing::read_file(out / "packs" / (name + ".vop"));
    EXPECT_EQ(pack_bytes[name].size(), info.size);
  }
  for (const auto& ref : top->shards) {
    const auto bytes = vo::testing::read_file(out / "index" / (ref.id + ".json.gz"));
    auto entries = vo::vopack::shard_decode(ref.id, bytes);
    ASSERT_TRUE(entries) << entries.error();
    for (const auto& e : *entries) {
      packs[e.name] = e.pack;
      // The stored bytes decipher to the plain file.
      std::string data = pack_bytes[e.pack].substr(e.offset, e.size);
      auto* p = reinterpret_cast<std::uint8_t*>(data.data());
      // Deciphers the copied slice in place. The entry's offset within the pack is passed along,
      // so a record can be deciphered without the bytes before it.
      ASSERT_TRUE(vo::vopack::crypt_at(vo::vopack::pack_key(e.pack), e.offset, {p, data.size()}));
      // A name that is not among the input files makes at() throw, which fails the test.
      EXPECT_EQ(data, plain.at(e.name)) << e.name;
    }
  }
  // Comparing whole maps catches a file that is missing from the shards as well as one in the
  // wrong pack.
  EXPECT_EQ(packs, c.pack_of);
}

TEST(ReleaseTool, PlacesFilesByItsRules) {
  const std::map<std::string, std::string> plain = {
      {"a.txt", "alpha"}, {"data/b.bin", std::string(5000, 'b')},
      {"data/c", "c"},    {"hd/g2/y", "why"},
      {"hd/g1/x", "ex"},  {"hd/g2/z", "zed"}};
  // By default all six files go to one pack in one shard. With --groups, a file under hd/g1/ goes
  // to pack hd-g1 of group g1, and --packs 2 spreads the remaining files over base1 and base2.
  // Asking for 50 shards with six files gives 6.
  const ToolCase cases[] = {
      {"defaults",
       "",
       {{"a.txt", "base"},
        {"data/b.bin", "base"},
        {"data/c", "base"},
        {"hd/g1/x", "base"},
        {"hd/g2/y", "base"},
        {"hd/g2/z", "base"}},
       {{"base", ""}},
       1},
      {"packs, shards and groups",
       "--seq 5 --build b5 --packs 2 --shards 4 --groups",
       {{"a.txt", "base1"},
        {"data/b.bin", "base2"},
        {"data/c", "base1"},
        {"hd/g1/x", "hd-g1"},
        {"hd/g2/y", "hd-g2"},
        {"hd/g2/z", "hd-g2"}},
       {{"base1", ""}, {"base2", ""}, {"hd-g1", "g1"}, {"hd-g2", "g2"}},
       4},
      {"more shards than files", "--shards 50", {}, {{"base", ""}}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no output of an earlier run can satisfy the checks.
    TempDir dir;
    for (const auto& [name, content] : plain)
      vo::testing::write_file(dir / "plain" / name, content);
    const std::string command = vo::testing::shell_quote(VO_RELEASE_TOOL) + " " +
                                vo::testing::shell_quote((dir / "plain").string()) + " " +
                                vo::testing::shell_quote((dir / "out").string()) + " " + c.options +
                                " >/dev/null";
    ASSERT_EQ(vo::testing::run(command), 0) << command;
    ToolCase expected = c;
    // An empty map stands for the placement of the first case: the number of shards must not
    // change which pack a file goes to.
    if (expected.pack_of.empty()) expected.pack_of = cases[0].pack_of;
    check_release(expected, dir / "out", plain);
  }
}

TEST(ReleaseTool, RefusesBadCommandLines) {
  TempDir dir;
  vo::testing::write_file(dir / "plain" / "a", "a");
  const std::string tool = vo::testing::shell_quote(VO_RELEASE_TOOL);
  // Starts with a space because it is appended directly to the tool's quoted path.
  const std::string folders = " " + vo::testing::shell_quote((dir / "plain").string()) + " " +
                              vo::testing::shell_quote((dir / "out").string());
  // Status 2 is for a command line that is wrong in itself: missing folders, a bad or absent
  // value, an unknown option. Status 1 is for a well-formed one whose input folder does not exist.
  const std::pair<std::string, int> cases[] = {
      {"", 2},
      {" onlyone", 2},
      {folders + " --packs 0", 2},
      {folders + " --seq x", 2},
      {folders + " --seq", 2},
      {folders + " --frob", 2},
      {" /no/such/folder " + vo::testing::shell_quote((dir / "o2").string()), 1},
  };
  for (const auto& [args, status] : cases) {
    // Standard error is dropped because each of these runs is expected to fail; only the exit
    // status is compared.
    EXPECT_EQ(vo::testing::run(tool + args + " 2>/dev/null"), status) << args;
  }
}

}  // namespace
