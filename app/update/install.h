// Installing a launcher file in place of the running one.
//
// The new bytes never appear at the executable's path in part: they are written to a new file
// beside it (same folder, so on the same file system) as they arrive, checked there, given the
// executable's permission bits, flushed to the device, and then renamed over it, which swaps the
// whole file at once. The running process keeps its old, now nameless file until it ends; the
// next start runs the new one. A new file that is not installed is removed.
//
// Thread safety: a NewLauncherFile is used by one thread at a time; replace_executable is
// stateless. One installation per target at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"

namespace vo::update {

// The written bytes of a new file, mapped read-only for as long as the object lives.
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&&) = delete;
  MappedBytes(const MappedBytes&) = delete;
  ~MappedBytes();
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  friend class NewLauncherFile;
  MappedBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class NewLauncherFile {
 public:
  // A new, empty file beside the regular file `target` (whose mode it will take). Fails when the
  // target is no regular file or the file cannot be made; the error names the path.
  static Result<NewLauncherFile> create(const std::filesystem::path& target);

  NewLauncherFile(NewLauncherFile&& other) noexcept;
  NewLauncherFile& operator=(NewLauncherFile&&) = delete;
  NewLauncherFile(const NewLauncherFile&) = delete;
  ~NewLauncherFile();  // removes the file unless it was installed

  // Writes `bytes` at the end; the error names the new file's path.
  Status append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // Everything written so far, mapped from the file (nothing of it is copied into memory).
  Result<MappedBytes> map() const;
  // Gives the file the target's mode, flushes it, and renames it over the target. The error
  // names the step's path; the target is then untouched.
  Status install();

 private:
  NewLauncherFile(std::filesystem::path target, std::filesystem::path path, int fd, mode_t mode)
      : target_(std::move(target)), path_(std::move(path)), fd_(fd), mode_(mode) {}

  std::filesystem::path target_;
  std::filesystem::path path_;  // empty once moved from or installed
  int fd_ = -1;                 // open for writing until installed
  mode_t mode_ = 0;
  std::uint64_t size_ = 0;  // bytes appended
};

// Replaces the regular file at `target` by `bytes` as above. On failure `target` is untouched (its
// bytes and mode), the new file is removed, and the error names the step's path and the system's
// reason.
Status replace_executable(const std::filesystem::path& target, std::string_view bytes);

// Whether `name` is the name NewLauncherFile::create gives a new file beside an executable named
// `executable_name`: "." and that name, ".new-", then six letters or digits.
bool is_new_launcher_file_name(std::string_view executable_name, std::string_view name);

// Removes the new files that installations killed before their end (a process that died during
// the download cannot remove its own) left beside `target`: every entry of its folder whose name
// is_new_launcher_file_name accepts and that is a regular file of this user. A symbolic link is
// not followed and stays, as does everything else; failures are ignored. Call it only while no
// installation for `target` runs, before the next one begins.
void remove_stale_new_files(const std::filesystem::path& target);

}  // namespace vo::update
