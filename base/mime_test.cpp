/*
 * Checks the path-to-type mapping with one table of paths, in which each extension known to the
 * lookup appears at least once.
 */
#include "base/mime.h"

#include <gtest/gtest.h>

#include <utility>

namespace vo {
namespace {

TEST(MimeForPathTest, UsesTheTextAfterTheLastDotWithoutLetterCase) {
  // Only the last dot counts: "x.tar.gz" is looked up as "gz", ".hidden" as "hidden" and
  // "dir.css/file" as "css/file", none of which is known. "js" has no dot, so the whole path
  // serves as the extension and is found.
  const std::pair<const char*, const char*> cases[] = {
      {"assets/ui/Logo.PNG", "image/png"},
      {"data/x.JSON", "application/json"},
      {"oyna", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"dir.old/file", "application/octet-stream"},
      {"dir.css/file", "application/octet-stream"},
      {"m.mjs", "text/javascript"},
      {"p.htm", "text/html; charset=utf-8"},
      {"p.HTML", "text/html; charset=utf-8"},
      {"s.css", "text/css"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.svg", "image/svg+xml"},
      {"a.ico", "image/x-icon"},
      {"a.cur", "image/x-icon"},
      {"f.ttf", "font/ttf"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"s.mp3", "audio/mpeg"},
      {"s.wav", "audio/wav"},
      {"s.ogg", "audio/ogg"},
      {"v.mp4", "video/mp4"},
      {"v.webm", "video/webm"},
      {"t.txt", "text/plain; charset=utf-8"},
      {"w.wasm", "application/wasm"},
      {"i.webp", "image/webp"},
      {"app.webmanifest", "application/manifest+json"},
      {"x.tar.gz", "application/octet-stream"},
      {"x.\xc4\xb0S", "application/octet-stream"},  // only ASCII capitals are folded
      // The launcher page's own files, served from the embedded table.
      {"index.html", "text/html; charset=utf-8"},
      {"launcher.css", "text/css"},
      {"launcher.js", "text/javascript"},
      {"sub/BG.WEBP", "image/webp"},
      {".hidden", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  // mime_for_path returns a string_view, so the comparison is by content although the table holds
  // plain pointers. The path is printed on failure to tell which row it was.
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_for_path(path), type) << path;
}

}  // namespace
}  // namespace vo
