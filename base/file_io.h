// Small file operations shared by every area that reads outside bytes from disk.
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace vo {

// Opens `path` for reading when it is a regular file (a symbolic link to one is followed): the
// descriptor, which the caller closes. The open never waits, so a FIFO or a device in its place
// cannot hold the caller up; anything but a regular file fails with "{path}: not a regular file"
// (kLocal), a failed open with the operating-system error (see os_error).
Result<int> open_regular_file(const std::filesystem::path& path);

// The whole content of the regular file at `path`, read through open_regular_file, when it holds
// at most `max_bytes`. Errors: those of open_regular_file, "{path}: larger than {max_bytes}
// bytes" (kLocal) for a longer file (also one that grows past the bound while it is read), the
// operating-system error of a failed read.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

// A path as text for messages and the page: its bytes, with ill-formed UTF-8 as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The system's description of an errno value (thread-safe).
std::string os_error_description(int errno_value);

// A local failure (kLocal) told with the path it concerns in front, "{path}: {text}", so that the
// user can find what is in the way; any other failure unchanged (a full disk's or an unwritable
// place's storage text keeps its fixed form).
Error naming_path(const std::filesystem::path& path, Error error);

}  // namespace vo
