/*
 * Finds a content type by cutting the extension from a path, lowering its case and searching a
 * fixed table.
 */
#include "tools/embed/mime.h"

#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace vo::embed {

namespace {

// Keys must be lower case to match. The count must equal the entries: a larger one would leave
// empty keys, which "trailing." would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"xml", "application/xml"},
}};

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // std::tolower is undefined for negative char values, hence the cast.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

bool is_text_type(std::string_view mime) {
  // The prefix admits charset suffixes; the other types must match exactly.
  return mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml" ||
         mime == "application/xml";
}

}  // namespace vo::embed
