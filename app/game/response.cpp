#include "app/game/response.h"

#include <array>
#include <charconv>
#include <utility>

namespace vo::game {

Answer respond(int status, std::string_view content_type, std::string body,
               std::vector<shell::Header> extra) {
  Answer a;
  a.status = status;
  a.headers.reserve(4 + extra.size());
  a.headers.emplace_back("Content-Type", std::string(content_type));
  a.headers.emplace_back("Access-Control-Allow-Origin", "*");
  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.headers.emplace_back("Cache-Control", "no-cache");
  for (shell::Header& h : extra) a.headers.push_back(std::move(h));
  a.body = std::move(body);
  return a;
}

namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<MimeEntry, 26> kMimeTypes{{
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
    {"", "application/octet-stream"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

// ASCII capitals to small letters; every other byte as it is.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// An unsigned decimal number of 64 bits: digits only, one optional leading "+".
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view mime_for_path(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (extension.empty()) return kOctetStream;
  for (const MimeEntry& e : kMimeTypes) {
    if (!e.extension.empty() && equals_ascii_lower(extension, e.extension)) return e.type;
  }
  return kOctetStream;
}

bool is_header_text(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<ByteRange> parse_range(const std::vector<shell::Header>& headers,
                                     std::uint64_t size) {
  const std::string* value = shell::find_header(headers, "range");
  if (value == nullptr || !is_header_text(*value)) return std::nullopt;
  constexpr std::string_view kUnit = "bytes=";
  if (!std::string_view(*value).starts_with(kUnit)) return std::nullopt;
  const std::string_view ranges = std::string_view(*value).substr(kUnit.size());
  const std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos || size == 0) return std::nullopt;
  const std::string_view a = ranges.substr(0, dash);
  const std::string_view b = ranges.substr(dash + 1);

  if (a.empty()) {  // the last N bytes
    const std::optional<std::uint64_t> n = parse_number(b);
    if (!n || *n == 0) return std::nullopt;
    return ByteRange{*n >= size ? 0 : size - *n, size};
  }
  const std::optional<std::uint64_t> start = parse_number(a);
  if (!start) return std::nullopt;
  std::uint64_t last = size - 1;
  // A B that is no number (too large, or the rest of a list of ranges) reads as "to the end".
  if (const std::optional<std::uint64_t> bn = parse_number(b); bn && *bn < last) last = *bn;
  if (*start > last) return std::nullopt;
  return ByteRange{*start, last + 1};
}

}  // namespace vo::game
