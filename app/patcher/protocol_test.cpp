/*
 * Checks the URL, JSON and error-wording helpers against exact texts. The table tests build their
 * errors by hand and put each through both the wording function and the one that wraps it, so that
 * text and kind are seen to agree. The last test instead runs a real client against a local fake
 * server, which covers failures as the network layer itself produces them.
 */
#include "app/patcher/protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include "base/result.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

TEST(ProtocolTest, JoinUrl) {
  const struct {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"https://cdn.velmo.example/desktop", "latest.json",
       "https://cdn.velmo.example/desktop/latest.json"},
      {"https://cdn.velmo.example/desktop///", "latest.json",
       "https://cdn.velmo.example/desktop/latest.json"},
      {"http://127.0.0.1:8080", "/m/1.json", "http://127.0.0.1:8080//m/1.json"},
      {"", "latest.json", "/latest.json"},
      {"///", "packs/a.vop", "/packs/a.vop"},
  };
  // Slashes are trimmed from the end of the base only. A path that starts with one keeps it, hence
  // the double slash in the third case, and a base of nothing but slashes ends up like the empty
  // one.
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.path), c.url) << c.base;
}

TEST(ProtocolTest, PatchProgressKeysInOrderAndNonFiniteSpeedAsNull) {
  // Filled by position, so reordering the struct's fields would break this line as well as the key
  // order below.
  PatchProgress p{"download", 5, 10, 250000, "b\"7", 7, 0, ""};
  EXPECT_EQ(to_json(p),
            R"({"phase":"download","done":5,"total":10,"speed":250000.0,"build":"b\"7","seq":7,)"
            R"("files":0,"msg":""})");
  p.speed = INFINITY;
  EXPECT_NE(to_json(p).find(R"("speed":null,)"), std::string::npos);
  p.speed = NAN;
  EXPECT_NE(to_json(p).find(R"("speed":null,)"), std::string::npos);
  p.speed = 0.5;
  EXPECT_NE(to_json(p).find(R"("speed":0.5,)"), std::string::npos);
}

TEST(ProtocolTest, DiskErrorTextsFollowTheErrorsKind) {
  // The wanted texts hold Linux error numbers and the C library's wording, so the table is tied to
  // that platform.
  const struct {
    int code;
    ErrorKind kind;
    const char* want;
  } cases[] = {
      {ENOSPC, ErrorKind::kDiskFull, "disk: full (No space left on device (os error 28))"},
      {EDQUOT, ErrorKind::kDiskFull, "disk: full (Disk quota exceeded (os error 122))"},
      {EACCES, ErrorKind::kNotWritable, "disk: not writable (Permission denied (os error 13))"},
      {EPERM, ErrorKind::kNotWritable, "disk: not writable (Operation not permitted (os error 1))"},
      {EROFS, ErrorKind::kNotWritable, "disk: not writable (Read-only file system (os error 30))"},
      // On Linux 39 and 112 mean other things, not a full disk: local failures told as they are.
      {ENOTEMPTY, ErrorKind::kLocal, "Directory not empty (os error 39)"},
      {EHOSTDOWN, ErrorKind::kLocal, "Host is down (os error 112)"},
      {ENOENT, ErrorKind::kLocal, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const Error error = os_error(c.code);
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(disk_error_text(error), c.want);
    // Wrapping may change the text alone: the kind and the errno have to survive it, so that
    // callers can still branch on them.
    const Error reported = disk_failure(error);
    EXPECT_EQ(reported.text(), c.want);
    EXPECT_EQ(reported.kind(), c.kind);
    EXPECT_EQ(reported.os_code(), c.code);
  }
  // An error made from a bare text has neither of the two storage kinds, so it gets no "disk: "
  // prefix.
  EXPECT_EQ(disk_error_text(fail("failed to write whole buffer")), "failed to write whole buffer");
  // The kind decides, not the code: a full disk reported without one is still full.
  EXPECT_EQ(disk_error_text(fail(ErrorKind::kDiskFull, "quota")), "disk: full (quota)");
}

TEST(ProtocolTest, NetErrorTextMarksOnlyConnectionFailuresAndTimeOutsOffline) {
  using net::ErrorKind;
  const struct {
    ErrorKind kind;
    int status;
    const char* want;
  } cases[] = {
      {ErrorKind::kConnect, 0, "offline: manifest: boom"},
      {ErrorKind::kTimeout, 0, "offline: manifest: boom"},
      {ErrorKind::kTimeout, 200, "offline: manifest: boom"},
      {ErrorKind::kStatus, 500, "manifest: boom"},
      {ErrorKind::kBody, 200, "manifest: boom"},
      {ErrorKind::kProtocol, 0, "manifest: boom"},
  };
  for (const auto& c : cases) {
    const net::Error error(c.kind, "boom", c.status);
    EXPECT_EQ(net_error_text("manifest", error), c.want);
    const Error reported = net_failure("manifest", error);
    EXPECT_EQ(reported.text(), c.want);
    // The using-declaration above makes ErrorKind the network one here, so the reported kind is
    // spelled with vo::. It is worked out from the case: a status error maps to kHttpStatus, a
    // text with the offline prefix to kOffline, and the rest to kOther.
    const vo::ErrorKind kind = c.kind == ErrorKind::kStatus ? vo::ErrorKind::kHttpStatus
                               : std::string_view(c.want).starts_with("offline: ")
                                   ? vo::ErrorKind::kOffline
                                   : vo::ErrorKind::kOther;
    EXPECT_EQ(reported.kind(), kind) << c.want;
  }
}

TEST(ProtocolTest, NetErrorTextOfRealFailures) {
  vo::testing::TempDir tree;
  vo::testing::write_file(tree / "x", "x");
  vo::testing::FakePatchServer server(tree.path());
  server.set_rule("/500", R"({"status": 500})");
  server.set_rule("/slow", R"({"delay": 5})");
  auto client = *net::HttpClient::create();
  auto text_of = [&](const std::string& url, std::optional<std::chrono::milliseconds> timeout) {
    net::Request request;
    request.url = url;
    request.timeout = timeout;
    auto r = client.fetch(request, 1 << 20);
    // A refused status comes back as a successful fetch, so it must be made into an error before
    // it can be worded.
    if (r && r->status >= 400) return net_error_text("manifest", net::status_error(*r));
    return r ? std::string("ok") : net_error_text("manifest", r.failure());
  };
  EXPECT_EQ(text_of(server.url("/500"), std::nullopt), "manifest: HTTP 500 Internal Server Error");
  // The 200 ms limit runs out while the server is still holding back its reply.
  EXPECT_TRUE(text_of(server.url("/slow"), std::chrono::milliseconds(200))
                  .starts_with("offline: manifest: "));
  const std::string base = server.base_url();
  server.clear_rules();
  EXPECT_EQ(text_of(base + "/x", std::nullopt), "ok");
  // Relies on nothing listening on this local port, so that the connection itself fails.
  EXPECT_TRUE(text_of("http://127.0.0.1:9/x", std::nullopt).starts_with("offline: manifest: "));
}

}  // namespace
}  // namespace vo
