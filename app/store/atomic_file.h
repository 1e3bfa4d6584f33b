// Atomic replacement of small files, and the full flush to the device that it relies on.
//
// write_atomic is the one way the launcher writes its settings and state files: a reader sees the
// former content or the new content whole, never a part, and the new content is on the device
// before it becomes visible. Stateless; callable from any thread, but two calls for the same target
// share one temporary path, so callers serialise writes of one target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file_io.h"
#include "base/result.h"

namespace vo {

// Flushes the file's data and metadata to the device (fsync here, F_FULLFSYNC on macOS), repeated
// when a signal interrupts it. Returns the I/O error text on failure.
Status full_sync(int fd);

// The temporary path of `target`: its extension replaced by "tmp", or ".tmp" added to a final
// component without one ("state/current.bin" -> "state/current.tmp", "state" -> "state.tmp").
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// A file written in pieces and then put in place whole, as write_atomic does: for bodies that go
// to disk as they arrive. begin() makes the temporary file afresh beside `target` (parent folders
// created; an old temporary file or anything planted there removed first, then created
// exclusively, never through a symbolic link); commit() flushes it to the device, closes it and
// renames it over the target. A writer that is not committed leaves its temporary file where it is
// (the next write of the target makes it afresh), and the target keeps its former content. One
// thread at a time.
class AtomicWriter {
 public:
  static Result<AtomicWriter> begin(const std::filesystem::path& target);
  AtomicWriter(AtomicWriter&& other) noexcept = default;
  AtomicWriter& operator=(AtomicWriter&&) = delete;

  Status append(std::span<const std::byte> bytes);
  Status append(std::string_view bytes) {
    return append(std::as_bytes(std::span(bytes.data(), bytes.size())));
  }
  // The temporary file, to read back what was written before it is committed.
  const std::filesystem::path& temporary() const { return temporary_; }
  Status commit();

 private:
  AtomicWriter(std::filesystem::path target, std::filesystem::path temporary, UniqueFd file);
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  UniqueFd file_;
};

// Writes `bytes` to `target`: parent folders created, the temporary file beside it made afresh
// (an old one removed first, then created exclusively, never through a symbolic link), written,
// flushed with full_sync, closed and renamed over the target. On failure returns the error of the
// step that failed; a temporary file may be left behind and the target keeps its former content.
Status write_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes);
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vo
