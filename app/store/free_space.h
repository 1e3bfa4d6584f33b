// Free space: the bytes available to an unprivileged user on the file system of a path.
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vo {

// statvfs's available blocks × fragment size for `path`; none when the query fails.
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path);

// The same for the nearest ancestor of `path` whose metadata can be read (the path itself when it
// exists): a folder that does not exist yet reports the space where it will be made. 0 when
// nothing can be told.
std::uint64_t available_bytes_near(const std::filesystem::path& path);

}  // namespace vo
