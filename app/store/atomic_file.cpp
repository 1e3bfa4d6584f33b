#include "app/store/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_io.h"
#include "base/text.h"

namespace vo {

namespace fs = std::filesystem;

Status full_sync(int fd) {
#if defined(__APPLE__)
  // fsync on macOS leaves data in the drive's cache; F_FULLFSYNC asks the drive to write it.
  while (fcntl(fd, F_FULLFSYNC) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
#else
  while (fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
#endif
  return {};
}

fs::path temporary_path_for(const fs::path& target) {
  fs::path tmp = target;
  // replace_extension swaps the text after the last '.' of the final component, or adds one.
  tmp.replace_extension("tmp");
  return tmp;
}

Result<AtomicWriter> AtomicWriter::begin(const fs::path& target) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return os_error(ec.value());
  }
  const fs::path tmp = temporary_path_for(target);
  // The temporary file is made afresh: whatever a failed write left, or anything planted there (a
  // link that would aim the write, and then the rename, at another file), goes first.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  UniqueFd file(open_file(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (!file.valid()) return os_error(errno);
  return AtomicWriter(target, tmp, std::move(file));
}

AtomicWriter::AtomicWriter(fs::path target, fs::path temporary, UniqueFd file)
    : target_(std::move(target)), temporary_(std::move(temporary)), file_(std::move(file)) {}

Status AtomicWriter::append(std::span<const std::byte> bytes) {
  return write_all(file_.get(), bytes);
}

Status AtomicWriter::commit() {
  if (auto synced = full_sync(file_.get()); !synced) return synced;
  if (auto closed = file_.close(); !closed) return closed;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return os_error(errno);
  return {};
}

Status write_atomic(const fs::path& target, std::span<const std::byte> bytes) {
  auto writer = AtomicWriter::begin(target);
  if (!writer) return writer.take_error();
  if (auto wrote = writer->append(bytes); !wrote) return wrote;
  return writer->commit();
}

Status write_atomic(const fs::path& target, std::string_view bytes) {
  return write_atomic(target, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace vo
