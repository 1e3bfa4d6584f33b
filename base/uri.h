// The one reading of an address (a URI reference, in RFC 3986's generic syntax) that the shell's
// origin rule, its assets and the game's content server share: the address split into scheme,
// host, path, query and fragment. Nothing is decoded and nothing changes case: percent-escapes
// stay as written, and each caller compares or decodes the parts as its own rule says. The user
// info of an authority ("user:pass@") is never part of the host, so "a@b" never passes for host
// "a".
//
// Pure: any thread may call it.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"

namespace vo {

// The parts of an address, as views into the text it was read from (valid while that text is).
struct Uri {
  std::string_view scheme;  // before the first ":"; empty for a reference without one ("/x")
  // After "//", up to the first "/", "?" or "#", without the user info (the text up to and with
  // its last "@"): the host and ":port" as written. None for an address without "//" (about:blank,
  // "velmo:/x"); empty for one with an empty authority (file:///x).
  std::optional<std::string_view> host;
  std::string_view path;                     // up to the first "?" or "#"; may be empty
  std::optional<std::string_view> query;     // after the first "?", up to the first "#"
  std::optional<std::string_view> fragment;  // after the first "#"
};

// Splits `text`. Fails with "not a URI: the text before \":\" is no scheme" when a ":" comes
// before any "/", "?" or "#" and what precedes it is no scheme (a letter, then letters, digits,
// "+", "-" or "."): "1x://a", "://a".
Result<Uri> parse_uri(std::string_view text);

}  // namespace vo
