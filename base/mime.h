// The content type of a file by the extension of its path: one table for every file the
// launcher serves, the game's stored files on the "velmo" scheme and the launcher page's embedded
// files alike (the embedder records the type at build time).
//
// Pure; any thread.
#pragma once

#include <string_view>

namespace vo {

// The content type for `path` by its extension: the text after its last "." (which may lie in a
// folder name: "dir.old/file" has the extension "old/file"), or the whole path when it has no
// ".". ASCII capitals are compared as small letters. "application/octet-stream" for an empty or
// unknown extension.
std::string_view mime_for_path(std::string_view path);

}  // namespace vo
