/*
 * Runs sendable_url() over a table of accepted and refused URLs and compares exact texts. Each row
 * names either the scheme or the whole refusal, so a URL refused for the wrong reason fails as
 * well.
 */
#include "app/net/url_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vo::net {
namespace {

TEST(net_UrlCheck, OnlyAbsoluteHttpAndHttpsUrlsWithAHostAreSent) {
  struct Case {
    // A std::string rather than a C string, so that the row with an embedded zero byte keeps all
    // 15 characters; a C string would end after 13.
    std::string url;
    std::string want;  // "http", "https" or the refusal's text
  };
  // The rows with control characters expect a text without the URL, because that check comes
  // before the parser. The words in brackets after "malformed URL" come from curl_url_strerror(),
  // so a libcurl that words them differently fails those rows.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/cdn/a.png", "http"},
      {"https://example.com", "https"},
      {"HTTPS://Example.com/x?y=1#z", "https"},
      {"http://[::1]:80/x", "http"},
      {"http://user@host/x", "http"},
      // A base without a scheme is never guessed to be http.
      {"127.0.0.1:8080/cdn/a.png", "not an http or https URL: \"127.0.0.1:8080/cdn/a.png\""},
      {"localhost:8080/x", "not an http or https URL: \"localhost:8080/x\""},
      {"example.com/gw/site/news.json",
       "not an http or https URL: \"example.com/gw/site/news.json\""},
      {"/assets/x.png", "not an http or https URL: \"/assets/x.png\""},
      {"//host/x", "not an http or https URL: \"//host/x\""},
      {"", "not an http or https URL: \"\""},
      {"ftp://127.0.0.1/x", "not an http or https URL: \"ftp://127.0.0.1/x\""},
      {"file:///etc/hostname", "not an http or https URL: \"file:///etc/hostname\""},
      {"velmo://velmo.example/gw", "not an http or https URL: \"velmo://velmo.example/gw\""},
      {"http://", "URL without a host: \"http://\""},
      {"http:///x", "URL without a host: \"http:///x\""},
      {"http:/x", "URL without a host: \"http:/x\""},
      {"http://host/a\x01z", "URL holds a control character"},
      {"http://host/a\nHost: other", "URL holds a control character"},
      {std::string("http://host/a\0z", 15), "URL holds a control character"},
      {"http://host/\x7f", "URL holds a control character"},
      {"http://host/a b", "malformed URL \"http://host/a b\" (Bad path)"},
      {"http://host:99999/x",
       "malformed URL \"http://host:99999/x\" (Port number was not a decimal number between 0 and "
       "65535)"},
  };
  for (const Case& c : cases) {
    const auto got = sendable_url(c.url);
    // Folds both outcomes into one string, so a single comparison covers acceptance and refusal.
    const std::string text = !got ? got.error() : (*got == UrlScheme::kHttps ? "https" : "http");
    EXPECT_EQ(text, c.want) << c.url;
  }
}

}  // namespace
}  // namespace vo::net
