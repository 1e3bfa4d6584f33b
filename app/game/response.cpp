/*
 * Builds the answers of the content server and works out which bytes of a stored file a request
 * wants. parse_range finds the header, splits its value at the first dash and reads both sides
 * with parse_number, then returns a half-open range that is never empty and never passes the
 * file's end. Nothing here keeps state between calls.
 */
#include "app/game/response.h"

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

// An unsigned decimal number of 64 bits: digits only, one optional leading "+".
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Removed by hand because from_chars accepts no plus sign; a second sign then fails the digit
  // check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, this catches overflow, such as 99999999999999999999.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_header_text(std::string_view value) {
  for (char c : value) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7E).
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
  // An empty file has no last byte, and size - 1 below would wrap around.
  if (dash == std::string_view::npos || size == 0) return std::nullopt;
  const std::string_view a = ranges.substr(0, dash);
  const std::string_view b = ranges.substr(dash + 1);

  if (a.empty()) {  // the last N bytes
    const std::optional<std::uint64_t> n = parse_number(b);
    if (!n || *n == 0) return std::nullopt;
    // For 1000 bytes, N = 100 gives 900 to 1000; comparing first keeps the subtraction from
    // wrapping.
    return ByteRange{*n >= size ? 0 : size - *n, size};
  }
  const std::optional<std::uint64_t> start = parse_number(a);
  if (!start) return std::nullopt;
  std::uint64_t last = size - 1;
  // A B that is no number (too large, or the rest of a list of ranges) reads as "to the end".
  if (const std::optional<std::uint64_t> bn = parse_number(b); bn && *bn < last) last = *bn;
  // Refuses both a start past the end (1000 against 999) and a reversed range such as 5-2.
  if (*start > last) return std::nullopt;
  return ByteRange{*start, last + 1};
}

}  // namespace vo::game
