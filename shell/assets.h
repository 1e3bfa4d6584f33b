// The embedded asset table: files compressed with brotli at build time (tools/embed) and linked
// into the executable, and how the shell serves them on its own scheme.
//
// A table is constant data: any thread may read it and decompress from it at any time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/scheme.h"

namespace vo::shell {

struct EmbeddedAsset {
  std::string_view path;    // key, "/" + the path below the embedded folder: "/index.html"
  std::string_view mime;    // content type, e.g. "text/html; charset=utf-8"
  std::string_view brotli;  // the file as one brotli stream (RFC 7932)
  std::size_t size;         // length of the file before compression
};

using AssetTable = std::span<const EmbeddedAsset>;

// The asset stored under exactly `path`, or nullptr.
const EmbeddedAsset* find_asset(AssetTable table, std::string_view path);

// The file's original bytes. Fails when the stream is damaged, ends early, has bytes after its
// end, or does not decompress to exactly `size` bytes.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The answer to a request for `uri` on the application's own scheme, whose only host is `host`:
// the asset under the URI's path ("/" means "/index.html"; user info, query and fragment ignored),
// 200 with its content type, or 404 for an address that does not parse (base/uri.h), an unknown
// host or path, 405 for methods other than GET and HEAD (HEAD without body), 500 when the asset
// does not decompress.
SchemeResponse serve_asset(AssetTable table, std::string_view host, const SchemeRequest& request);

}  // namespace vo::shell
