// Which URLs the HTTP client sends: absolute http and https URLs with a host, holding nothing that
// a request line cannot carry. Everything else is refused before a connection is made, with a
// text of ours: a URL without a scheme is never guessed to be http, and a URL that a document or
// the environment handed us never reaches the HTTP library's own parser unchecked.
//
// Pure; any thread.
#pragma once

#include <string_view>

#include "base/result.h"

namespace vo::net {

enum class UrlScheme { kHttp, kHttps };

// The scheme of `url` when the client may send it. Refusals, in the order they are checked:
//   "URL holds a control character"            a byte 0x00 to 0x1F or 0x7F
//   "malformed URL \"{url}\" ({why})"          the URL parser's refusal (a space, a bad port, ...)
//   "not an http or https URL: \"{url}\""      no scheme, or one other than http and https
//   "URL without a host: \"{url}\""          also for "http:/x" and "http:///x"
vo::Result<UrlScheme> sendable_url(std::string_view url);

// The schemes a redirect from a URL of `scheme` may lead to, as the HTTP library names them: an
// https request never continues over plain http; an http request may go to either.
std::string_view redirect_schemes(UrlScheme scheme);

}  // namespace vo::net
