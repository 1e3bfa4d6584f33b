// The SHA-256 of a file on disk: the one file helper that needs a digest. It lies here, beside
// SHA-256 in the lowest layer that has it; every other file helper needs only the operating system
// and lives in base/file_io.h. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "vopack/crypto.h"

namespace vo::vopack {

// SHA-256 of a whole regular file (see open_regular_file: nothing else is read, and a FIFO never
// holds the caller up), streamed through one 1 MiB buffer, as lowercase hex; or the I/O error.
Result<std::string> file_sha256(const std::filesystem::path& path);

// The same reading, into a digest the caller goes on with: feeds every byte of the regular file
// at `path` into `sha` and gives their count; or the I/O error, after which `sha` holds an
// unknown part of the file.
Result<std::uint64_t> hash_file_into(const std::filesystem::path& path, crypto::Sha256& sha);

}  // namespace vo::vopack
