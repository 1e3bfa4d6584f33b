/*
 * Checks the extension lookup through a table of paths and expected types, then the text test on
 * three types.
 */
#include "tools/embed/mime.h"

#include <gtest/gtest.h>

namespace vo::embed {
namespace {

TEST(shell_embed_mime, type_by_extension) {
  // The later rows cover the edges: only the last extension counts, a leading or trailing dot
  // gives none, and a dot in a folder's name is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"launcher.css", "text/css; charset=utf-8"},
      {"launcher.js", "text/javascript; charset=utf-8"},
      {"logo.webp", "image/webp"},
      {"sub/BG.WEBP", "image/webp"},
      {"icons/32x32.png", "image/png"},
      {"data.json", "application/json"},
      {"a.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
  EXPECT_TRUE(is_text_type("text/css; charset=utf-8"));
  EXPECT_TRUE(is_text_type("image/svg+xml"));
  EXPECT_FALSE(is_text_type("image/webp"));
}

}  // namespace
}  // namespace vo::embed
