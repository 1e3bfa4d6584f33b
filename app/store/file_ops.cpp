/*
 * Opens, closes and copies files through raw descriptors, so that failures keep their
 * operating-system code. The other functions here open their output through open_file, which
 * leaves errno for them to turn into an error. UniqueFd owns the descriptor from then on.
 */
#include "app/store/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/store/atomic_file.h"
#include "base/file_io.h"
#include "base/text.h"

namespace vo {

int open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  // Ownership is given up before closing, so a failed close is not tried again on a number that
  // may already be reused.
  const int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

Status WriteFile::open(const std::filesystem::path& path, bool append) {
  if (append) {
    fd_.reset(open_file(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0666));
  } else {
    // O_EXCL below refuses an existing name, so the old file or link must go first.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    fd_.reset(open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  }
  if (!fd_.valid()) return os_error(errno);
  return {};
}

Status copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::size_t max_bytes) {
  auto opened = open_regular_file(from);
  if (!opened) return opened.take_error();
  const UniqueFd in(*opened);
  UniqueFd out(open_file(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  if (!out.valid()) return os_error(errno);
  constexpr size_t kBuffer = 1 << 20;
  const std::unique_ptr<std::byte[]> buf(new std::byte[kBuffer]);
  std::size_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    // Subtracting avoids overflow, as copied never exceeds max_bytes. With a limit of 10 and 8
    // copied, a read of 3 fails before it is written.
    if (static_cast<std::size_t>(n) > max_bytes - copied) {
      return fail(ErrorKind::kLocal,
                  vo::format("{}: larger than {} bytes", path_text(from), max_bytes));
    }
    if (auto wrote = write_all(out.get(), {buf.get(), static_cast<size_t>(n)}); !wrote) {
      return wrote;
    }
    copied += static_cast<std::size_t>(n);
  }
  return out.close();
}

}  // namespace vo
