// The one home of the small file operations every area shares: opening and reading outside bytes
// from disk, descriptors, whole writes, copies, and the texts of paths and operating-system
// errors. They need nothing but the operating system, so they sit in the bottom layer, where the
// store, the patcher, the launcher and the updater all reach them; the one file helper that needs
// SHA-256 (vopack/file_hash.h) lies beside SHA-256 in the pack library. None of them throws.
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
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

// Opens `path` with `flags` (close-on-exec added) and `mode`, repeated when a signal interrupts
// it: the descriptor, or -1 with errno set.
int open_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

// A descriptor, closed when the object goes. Move-only.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (a failure is dropped) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now; the error of a failed close, nothing when none was held.
  Status close();

 private:
  int fd_;
};

// A file open for writing (a download's partial file), never through a symbolic link: appended
// to (created, 0666 before the umask, when missing), or made afresh, empty (an old file or
// anything else in its place removed first).
class WriteFile {
 public:
  Status open(const std::filesystem::path& path, bool append);
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  Status close() { return fd_.close(); }

 private:
  UniqueFd fd_;
};

// Writes all of `bytes` to `fd` at its position, repeating interrupted writes; a write that
// accepts no bytes fails with "failed to write whole buffer".
Status write_all(int fd, std::span<const std::byte> bytes);

// The same at the file offset `offset` (pwrite), leaving the position alone.
Status write_all_at(int fd, std::span<const std::byte> bytes, std::uint64_t offset);

// Copies the regular file `from` (opened through open_regular_file, so a FIFO or a device in its
// place fails at once) into `to` (created with mode 0666 before the umask, or truncated; a
// symbolic link at `to` is refused, never written through), reading no more than `max_bytes`,
// without a flush to the device. Errors: those of open_regular_file, "{from}: larger than
// {max_bytes} bytes" (kLocal) for a longer file (also one that grows past the bound while it is
// read); every other failure keeps its operating-system code, so a full disk reads as ENOSPC (the
// standard library's copy can report it as a plain I/O error).
Status copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace vo
