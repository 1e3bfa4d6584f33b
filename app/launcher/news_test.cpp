/*
 * Runs the news code against a fake local server whose documents come from files in a temporary
 * tree or from rules. SiteTest::serve sets up a document, news_status_task or the `news` command
 * fetches it, and the tests check the joined reply, the requested paths and, for failures, the
 * time taken. Rules and the request log stay on the server until cleared, so a test that reuses it
 * clears them between steps.
 */
#include "app/launcher/news.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/hd/hd_state.h"
#include "app/launcher/app_state.h"
#include "deploy/deployment.h"
#include "shell/fake/fake_shell.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

namespace fs = std::filesystem;
using vo::testing::options_from;
using vo::testing::TempDir;

// The steady clock is not moved by changes to the system time, so the time bounds below hold.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A site on the fake patch server, with VO_SITE pointing at it.
class SiteTest : public ::testing::Test {
 protected:
  SiteTest()
      : server_(tree_.path()),
        options_(options_from({{"VO_SITE", server_.base_url().c_str()}})),
        client_(net::HttpClient::create().value()) {}

  // One document: served from a file, or by a rule with its own status and body.
  struct Doc {
    std::string body;
    int status = 0;  // 0: the file
  };
  void serve(const std::string& name, const std::optional<Doc>& doc) {
    const std::string path = "/gw/site/" + name + ".json";
    // The file of an earlier case is removed first, so that std::nullopt really means no document.
    // substr(1) drops the leading slash: joining an absolute path with operator/ would replace the
    // tree's path instead of extending it.
    fs::remove(tree_.path() / path.substr(1));
    if (!doc) return;
    if (doc->status == 0) {
      vo::testing::write_file(tree_.path() / path.substr(1), doc->body);
    } else {
      server_.set_rule(path, nlohmann::json{{"status", doc->status}, {"body", doc->body}}.dump());
    }
  }

  // The site base of the record.
  std::string site() const { return site_base(options_.site); }

  // Paths in the order of the server's log, which lets a test check that news is asked for before
  // status.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.log()) out.push_back(r.path);
    return out;
  }

  // Members are initialized in this order, which the constructor needs: the server takes the
  // tree's path, and the options take the server's base URL.
  TempDir tree_;
  vo::testing::FakePatchServer server_;
  Options options_;  // start-up's record
  net::HttpClient client_;
};

TEST_F(SiteTest, DocumentsArePassedThroughWithSortedKeysOrNull) {
  // The two quotes count towards the body, so kMaxSiteBody - 2 letters make exactly kMaxSiteBody
  // bytes. The status body adds one space: still valid JSON, so its length alone makes it fail.
  const std::string big_string = "\"" + std::string(kMaxSiteBody - 2, 'x') + "\"";
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const struct {
    const char* what;
    std::optional<Doc> news, status;
    std::string reply;
  } cases[] = {
      {"both documents",
       Doc{R"( {"items": [{"title": "T", "pinned": true, "date": "d", "body": "b"}], "b": 1.5} )"},
       Doc{"{\n  \"online\": 12,\n  \"ok\": true\n}"},
       R"({"news":{"b":1.5,"items":[{"body":"b","date":"d","pinned":true,"title":"T"}]},)"
       R"("status":{"ok":true,"online":12}})"},
      {"error status with a JSON body, an HTML error page", Doc{R"({"z":{"y":2,"x":1}})", 500},
       Doc{"<html><body>Bad gateway</body></html>", 502},
       R"({"news":{"z":{"x":1,"y":2}},"status":null})"},
      {"a status that is an array", std::nullopt, Doc{R"([3, "two", null, {"b":0,"a":0}])"},
       R"({"news":null,"status":[3,"two",null,{"a":0,"b":0}]})"},
      {"a status that is a number", Doc{"\"\\u00e9\""}, Doc{" 42 "}, R"({"news":"é","status":42})"},
      {"bodies that are not one JSON value", Doc{""}, Doc{"{\"ok\":true} {}"},
       R"({"news":null,"status":null})"},
      {"ill-formed UTF-8", Doc{"\"\xff\""}, std::nullopt, R"({"news":null,"status":null})"},
      {"a body at the bound, and one byte past it", Doc{big_string}, Doc{big_string + " "},
       "{\"news\":" + big_string + ",\"status\":null}"},
      {"nesting at the bound, and one level deeper", Doc{nested(kMaxSiteDepth)},
       Doc{nested(kMaxSiteDepth + 1)}, "{\"news\":" + nested(kMaxSiteDepth) + ",\"status\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the 500 and 502 rules of the second case would still be set when later cases
    // serve the same paths from files.
    server_.clear_rules();
    serve("news", c.news);
    serve("status", c.status);
    const std::string reply = news_status_task(client_, site());
    // The reply at the size bound is about 4 MiB; comparing it inside EXPECT_TRUE keeps a failure
    // from printing both strings.
    if (reply.size() < 1000) {
      EXPECT_EQ(reply, c.reply);
    } else {
      EXPECT_TRUE(reply == c.reply) << reply.size() << " bytes";
    }
  }
}

TEST_F(SiteTest, TheNewsCommandAnswersFromTheBlockingPool) {
  serve("news", Doc{R"({"b":[],"a":{}})"});
  serve("status", Doc{R"({"ok":false})"});
  shell::FakeShell shell;
  shell.manage(std::make_shared<AppState>(std::make_shared<Hd>(0), client_, options_));
  std::optional<shell::Reply> answer;
  // The responder stores the reply through a reference to `answer`, which therefore has to outlive
  // drain().
  news(shell, shell::Responder("news", [&](shell::Reply r) { answer = std::move(r); }));
  EXPECT_FALSE(answer);  // nothing runs before the shell runs its tasks
  shell.drain();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, shell::Reply::success(R"({"news":{"a":{},"b":[]},"status":{"ok":false}})"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/gw/site/news.json", "/gw/site/status.json"}));
}

TEST_F(SiteTest, SiteBaseIsTakenUnchanged) {
  // The rule matches every path, so the doubled slash is answered too, and the `{}` results show
  // that a 404 with a JSON body counts as a document.
  server_.set_rule("/*", R"({"status": 404, "body": "{}"})");
  {
    options_ = options_from({{"VO_SITE", (server_.base_url() + "/").c_str()}});
    EXPECT_EQ(site(), server_.base_url() + "/");
    EXPECT_EQ(news_status_task(client_, site()), R"({"news":{},"status":{}})");
    EXPECT_EQ(paths(), (std::vector<std::string>{"//gw/site/news.json", "//gw/site/status.json"}));
  }
  // Drops the two requests made above, so that the empty log checked after the loop speaks for the
  // loop alone.
  server_.clear_log();
  // Not a URL base: both documents fail before anything is sent, without waiting out a time-out
  // (8 s each).
  const std::string no_scheme = "127.0.0.1:" + std::to_string(server_.port());
  for (const std::string& base : {std::string(), no_scheme}) {
    options_ = options_from({{"VO_SITE", base.c_str()}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(news_status_task(client_, site()), R"({"news":null,"status":null})") << base;
    // Half of a single 8 s time-out: waiting out even one of the two requests would break this
    // bound.
    EXPECT_LT(seconds_since(start), 4.0) << base;
  }
  EXPECT_TRUE(paths().empty());

  // With no value for VO_SITE, site_base falls back to the deployment's domain.
  options_ = options_from({{"VO_SITE", nullptr}});
  EXPECT_EQ(site(), "https://" + std::string(deployment::web_domain()));
  EXPECT_EQ(site_document_url("https://velmo.example", "status"),
            "https://velmo.example/gw/site/status.json");
}

// The one test that waits for the real time-out: about 16 s. The site answers each document
// after 20 s, long after its time-out even on a loaded machine: a request that waits longer than
// 12 s gets a document or overruns the bound.
TEST_F(SiteTest, AStalledSiteGivesNullForEachDocumentAfterItsTimeOut) {
  // The rule sets only a delay; the bodies still come from the files written below. Both are valid
  // documents, so a null can come only from the time-out.
  server_.set_rule("/gw/site/*", R"({"delay": 20})");
  serve("news", Doc{"{}"});
  serve("status", Doc{"{}"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(news_status_task(client_, site()), R"({"news":null,"status":null})");
  const double took = seconds_since(start);
  // The requests run in sequence with a time-out each, so at least 16 s must pass; one limit
  // shared by both would end after about 8 s. Waiting for the two answers would take 40 s, well
  // over the upper bound of 24 s.
  EXPECT_GE(took, 2 * 8.0);
  EXPECT_LT(took, 2 * 12.0);
}

}  // namespace
}  // namespace vo
