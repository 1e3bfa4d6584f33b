#include "base/uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vo {
namespace {

TEST(ParseUri, SplitsEveryPartAsWritten) {
  using Part = std::optional<std::string_view>;
  const Part none;
  struct Case {
    std::string_view text;
    std::string_view scheme;
    Part host;
    std::string_view path;
    Part query;
    Part fragment;
  };
  const Case cases[] = {
      {"vo-app://launcher/index.html", "vo-app", "launcher", "/index.html", none, none},
      // user info is never part of the host, and the last "@" ends it
      {"vo-app://launcher@evil.example/x", "vo-app", "evil.example", "/x", none, none},
      {"vo-app://user:pass@launcher/x", "vo-app", "launcher", "/x", none, none},
      {"vo-app://a@b@launcher/x", "vo-app", "launcher", "/x", none, none},
      {"vo-app://@launcher/x", "vo-app", "launcher", "/x", none, none},
      {"vo-app://user@/x", "vo-app", "", "/x", none, none},
      {"velmo://d.example/a@b", "velmo", "d.example", "/a@b", none, none},  // "@" in the path
      // the port stays with the host
      {"vo-app://launcher:8080/x", "vo-app", "launcher:8080", "/x", none, none},
      {"vo-app://u@launcher:/x", "vo-app", "launcher:", "/x", none, none},
      // no path
      {"vo-app://launcher", "vo-app", "launcher", "", none, none},
      {"vo-app://launcher?x=1", "vo-app", "launcher", "", "x=1", none},
      {"vo-app://launcher#top", "vo-app", "launcher", "", none, "top"},
      // query and fragment: the first "?" starts the query, the first "#" the fragment
      {"velmo://d.example/a.js?v=7#top", "velmo", "d.example", "/a.js", "v=7", "top"},
      {"velmo://d.example/a.js#top?v=7", "velmo", "d.example", "/a.js", none, "top?v=7"},
      {"velmo://d.example/a?b?c", "velmo", "d.example", "/a", "b?c", none},
      {"velmo://d.example/a?#", "velmo", "d.example", "/a", "", ""},
      {"velmo://d.example//assets/a.png", "velmo", "d.example", "//assets/a.png", none, none},
      {"velmo://d.example/https://d.example/x", "velmo", "d.example", "/https://d.example/x", none,
       none},
      // percent-escapes stay as written: an escaped "@" ends no user info, "%2F" no segment
      {"vo-app://launch%65r/%69ndex.html?a=%20#%23", "vo-app", "launch%65r", "/%69ndex.html",
       "a=%20", "%23"},
      {"vo-app://evil%40launcher/x", "vo-app", "evil%40launcher", "/x", none, none},
      {"velmo://d.example/a%2Fb%3Fc", "velmo", "d.example", "/a%2Fb%3Fc", none, none},
      // case is kept
      {"VO-APP://Launcher/X", "VO-APP", "Launcher", "/X", none, none},
      // addresses without an authority
      {"about:blank", "about", none, "blank", none, none},
      {"data:text/html,<p>", "data", none, "text/html,<p>", none, none},
      {"velmo:/oyna?v=1", "velmo", none, "/oyna", "v=1", none},
      {"file:///etc/passwd", "file", "", "/etc/passwd", none, none},
      // references without a scheme: a ":" after a "/" belongs to the path
      {"/oyna?x", "", none, "/oyna", "x", none},
      {"a/b:c", "", none, "a/b:c", none, none},
      {"//d.example/x", "", "d.example", "/x", none, none},
      {"", "", none, "", none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto uri = parse_uri(c.text);
    ASSERT_TRUE(uri) << uri.error();
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->path, c.path);
    EXPECT_EQ(uri->query, c.query);
    EXPECT_EQ(uri->fragment, c.fragment);
  }
}

TEST(ParseUri, RefusesATextWhoseSchemeIsNone) {
  for (const std::string_view text :
       {"1x://launcher/x", "://launcher/x", ":", "vo app://launcher/x", "vo_app:x", "é:x"}) {
    const auto uri = parse_uri(text);
    ASSERT_FALSE(uri) << text;
    EXPECT_EQ(uri.error(), "not a URI: the text before \":\" is no scheme") << text;
  }
}

}  // namespace
}  // namespace vo
