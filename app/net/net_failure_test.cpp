/*
 * Checks the text and kind of failed requests from two sides. The first test builds each error by
 * hand and compares both net_error_text() and net_failure() with a table. The second lets a real
 * client fail against a local fake server, and a lambda turns each outcome into one string to
 * compare.
 */
#include "app/net/net_failure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/net/http_client.h"
#include "base/result.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

TEST(NetFailureTest, NetErrorTextMarksOnlyConnectionFailuresAndTimeOutsOffline) {
  using net::ErrorKind;
  // The row of kTimeout with status 200 pins that a time-out counts as offline even when a status
  // had come, while kBody with the same status does not.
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
    // Only kStatus is recognised by its kind; for the rest the wanted text decides, so a row
    // starting with "offline: " must report kOffline and the others kOther.
    const vo::ErrorKind kind = c.kind == ErrorKind::kStatus ? vo::ErrorKind::kHttpStatus
                               : std::string_view(c.want).starts_with("offline: ")
                                   ? vo::ErrorKind::kOffline
                                   : vo::ErrorKind::kOther;
    EXPECT_EQ(reported.kind(), kind) << c.want;
  }
}

TEST(NetFailureTest, NetErrorTextOfRealFailures) {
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
    // A refused status comes back as a successful fetch, so it is made an error here; without this
    // line "/500" would yield "ok".
    if (r && r->status >= 400) return net_error_text("manifest", net::status_error(*r));
    return r ? std::string("ok") : net_error_text("manifest", r.failure());
  };
  EXPECT_EQ(text_of(server.url("/500"), std::nullopt), "manifest: HTTP 500 Internal Server Error");
  EXPECT_TRUE(text_of(server.url("/slow"), std::chrono::milliseconds(200))
                  .starts_with("offline: manifest: "));
  const std::string base = server.base_url();
  server.clear_rules();
  EXPECT_EQ(text_of(base + "/x", std::nullopt), "ok");
  // Relies on nothing answering at this local port; a listener there could change the outcome.
  EXPECT_TRUE(text_of("http://127.0.0.1:9/x", std::nullopt).starts_with("offline: manifest: "));
}

}  // namespace
}  // namespace vo
