// How the game's content server speaks HTTP to the game page: the one builder of answers with the
// fixed headers every answer carries, and the byte range a request asks of a stored file. The
// content type of a stored file is base/mime.h's.
//
// Thread safety: pure functions of their arguments, called from many request threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/store.h"
#include "shell/scheme.h"

namespace vo::game {

// An answer of the server: status, headers in order, body.
using Answer = shell::SchemeResponse;

// The answer with `status` and `body`, and these headers in this order: "Content-Type" with
// `content_type`, "Access-Control-Allow-Origin" "*", "Accept-Ranges" "bytes", "Cache-Control"
// "no-cache", then `extra` as given. Every value must be a valid header value.
Answer respond(int status, std::string_view content_type, std::string body,
               std::vector<shell::Header> extra = {});

// The byte range that the request's first "range" header asks of a file of `size` bytes: only
// "bytes=A-B", "bytes=A-" and "bytes=-N" forms, only the first of a list (then up to the end),
// clipped to the file. None when there is no usable range: the whole file is served then.
std::optional<ByteRange> parse_range(const std::vector<shell::Header>& headers, std::uint64_t size);

// Whether `value` is a valid header value: visible ASCII characters (0x20 to 0x7E) and tabs.
bool is_header_text(std::string_view value);

}  // namespace vo::game
