// Tiny file-system helpers that never throw, shared by the areas that tidy the content store.
#pragma once

#include <filesystem>

namespace vo {

// Whether `path` is a regular file (a symbolic link counts by what it points to).
inline bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Removes the file or empty folder at `path`; a failure is ignored.
inline void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace vo
