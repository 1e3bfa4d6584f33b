// Small file operations shared by every area that reads outside bytes from disk.
// Stateless; callable from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace vo {

// The whole content of the file at `path`, or the operating-system error (see os_error).
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The system's description of an errno value (thread-safe).
std::string os_error_description(int errno_value);

}  // namespace vo
