/*
 * Pins how join_url() treats slashes at the seam, with one table of bases and paths.
 */
#include "app/net/patch_base.h"

#include <gtest/gtest.h>

namespace vo::net {
namespace {

TEST(PatchBaseTest, JoinUrl) {
  // Only the base is trimmed: the path "/m/1.json" keeps its own slash and so gives "//m/1.json",
  // while the base "///" shrinks to nothing and leaves "/packs/a.vop".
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
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.path), c.url) << c.base;
}

}  // namespace
}  // namespace vo::net
