// Installing a launcher file in place of the running one.
//
// The new bytes never appear at the executable's path in part: they are written to a new file
// beside it (same folder, so on the same file system), given the executable's permission bits,
// flushed to the device, and then renamed over it, which swaps the whole file at once. The
// running process keeps its old, now nameless file until it ends; the next start runs the new
// one. Stateless; any thread, one call per target at a time.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace vo::update {

// Replaces the regular file at `target` by `bytes` as above. On failure `target` is untouched (its
// bytes and mode), the new file is removed, and the error names the step's path and the system's
// reason.
Status replace_executable(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vo::update
