// Content types of embedded files, chosen by the file name's extension at build time. Pure; any
// thread.
#pragma once

#include <string_view>

namespace vo::embed {

// The content type for `path` by its extension (ASCII letter case ignored); text types carry
// "; charset=utf-8". Unknown or missing extension: "application/octet-stream".
std::string_view mime_type_for(std::string_view path);

// Whether the type is text (brotli then compresses in text mode).
bool is_text_type(std::string_view mime);

}  // namespace vo::embed
