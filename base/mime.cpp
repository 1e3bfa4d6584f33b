/*
 * Takes the text after the path's last dot and searches a small table for it in order, falling
 * back to one general type. The returned views point at string literals, so they stay valid for
 * the whole run.
 */
#include "base/mime.h"

#include <array>

#include "base/text.h"

namespace vo {

namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Extensions are listed without the dot. The array size must follow the rows: too many rows do not
// compile, too few leave entries with an empty extension.
constexpr std::array<MimeEntry, 25> kMimeTypes{{
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"cur", "image/x-icon"},
    {"ttf", "font/ttf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"txt", "text/plain; charset=utf-8"},
    {"json", "application/json"},
    {"wasm", "application/wasm"},
    {"webp", "image/webp"},
    {"webmanifest", "application/manifest+json"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

std::string_view mime_for_path(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // For "a." the dot is at 1 and substr(2) is empty, which is allowed because 2 equals the size.
  const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (extension.empty()) return kOctetStream;
  for (const MimeEntry& e : kMimeTypes) {
    if (equals_ignoring_ascii_case(extension, e.extension)) return e.type;
  }
  return kOctetStream;
}

}  // namespace vo
