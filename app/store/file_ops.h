// Small file-system helpers shared by the areas that tidy and fill the content store. None of
// them throws.
#pragma once

#include <filesystem>

#include "vopack/result.h"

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

// A file open for writing (a download's partial file), closed when it goes. Move-only.
class WriteFile {
 public:
  WriteFile() = default;
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;
  ~WriteFile() { (void)close(); }

  // Opens `path` for writing, created (0666 before the umask) when missing: appending, or
  // truncated to empty.
  vopack::Status open(const std::filesystem::path& path, bool append);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closes the file; the error of a failed close, nothing when it was not open.
  vopack::Status close();

 private:
  int fd_ = -1;
};

// Copies the bytes of `from` into `to` (created with mode 0666 before the umask, or truncated),
// without a flush to the device. Every failure keeps its operating-system code, so a full disk
// reads as ENOSPC (the standard library's copy can report it as a plain I/O error).
vopack::Status copy_file_contents(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace vo
