/*
 * Splits a URI by cutting pieces off the front of one view, in the order scheme, authority, path,
 * query, fragment. Each cut leaves its delimiter at the front for the next step to test. Only a
 * bad scheme fails, and nothing is percent-decoded.
 */
#include "base/uri.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace vo {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Removes and gives the text of `rest` before the first of `ends` (all of it when there is none).
std::string_view take_until(std::string_view& rest, std::string_view ends) {
  const std::size_t end = std::min(rest.find_first_of(ends), rest.size());
  const std::string_view taken = rest.substr(0, end);
  rest.remove_prefix(end);
  return taken;
}

}  // namespace

Result<Uri> parse_uri(std::string_view text) {
  Uri uri;
  std::string_view rest = text;
  // A colon after the first "/", "?" or "#" belongs to a later part: "a/b:c" is all path.
  // "localhost:80" gets the scheme "localhost".
  if (const std::size_t colon = rest.find(':');
      colon != kNone && colon < rest.find_first_of("/?#")) {
    if (!is_scheme(rest.substr(0, colon))) {
      return fail("not a URI: the text before \":\" is no scheme");
    }
    uri.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = take_until(rest, "/?#");
    // Drops user information up to the last "@"; a port stays in the host.
    if (const std::size_t at = authority.rfind('@'); at != kNone) authority.remove_prefix(at + 1);
    uri.host = authority;
  }
  uri.path = take_until(rest, "?#");
  if (rest.starts_with('?')) {
    rest.remove_prefix(1);
    uri.query = take_until(rest, "#");
  }
  if (rest.starts_with('#')) uri.fragment = rest.substr(1);
  return uri;
}

}  // namespace vo
