/*
 * Wraps POSIX file calls and turns errno into Error values whose kind tells a full disk and an
 * unwritable place from other local failures. Reading and copying both start at open_regular_file
 * and then hand the descriptor to a UniqueFd, so that an early return still closes it. Both write
 * functions share write_loop, which continues after short writes. The only state kept between
 * calls is the descriptor inside a UniqueFd or WriteFile.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/text.h"

namespace vo {

namespace {
// strerror_r comes as GNU (returns the text) or XSI (fills the buffer); both are thread-safe.
[[maybe_unused]] const char* error_text(int rc, const char* buf) {
  // XSI form: a non-zero result means the buffer may hold no usable text.
  return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* text, const char*) {
  return text;
}
}  // namespace

std::string os_error_description(int errno_value) {
  char buf[256] = {};
  // The return type of strerror_r picks the overload at compile time; the other one stays
  // uncalled, hence maybe_unused on both.
  return error_text(strerror_r(errno_value, buf, sizeof buf), buf);
}

namespace {

// An exhausted quota (EDQUOT) counts as a full disk. Codes not listed become kLocal, the one kind
// naming_path adds a path to.
ErrorKind kind_of_errno(int errno_value) {
  switch (errno_value) {
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::kDiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::kNotWritable;
    default:
      return ErrorKind::kLocal;
  }
}

}  // namespace

Error os_error(int errno_value) {
  return Error(kind_of_errno(errno_value),
               vo::format("{} (os error {})", os_error_description(errno_value), errno_value),
               errno_value);
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

Error naming_path(const std::filesystem::path& path, Error error) {
  if (error.kind() != ErrorKind::kLocal) return error;
  return error.reworded(vo::format("{}: {}", path_text(path), error.text()));
}

Result<int> open_regular_file(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  struct stat st = {};
  // Asking the descriptor rather than the path means the entry checked is the entry opened, even
  // if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(ErrorKind::kLocal, vo::format("{}: not a regular file", path_text(path)));
  }
  // Reads of a regular file never wait anyway; the flag goes so that nothing sees it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) return opened.take_error();
  const UniqueFd file(*opened);
  auto too_long = [&] {
    return fail(ErrorKind::kLocal,
                vo::format("{}: larger than {} bytes", path_text(path), max_bytes));
  };
  struct stat st = {};
  std::string data;
  // The reported size only allows an early refusal and a fitting first buffer; the loop below
  // decides where the file ends.
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_long();
    // One byte more than the file holds, so that the end is seen without growing the buffer.
    data.resize(static_cast<std::size_t>(st.st_size) + 1);
  }
  std::size_t used = 0;
  // A 5-byte file with a bound of 5 gets a 6-byte buffer: the first read returns 5, the second has
  // one byte of room and returns 0, which ends the loop.
  for (;;) {
    if (used == data.size()) {
      // Files that report no size (those of /proc) and files that grow are read on, up to one
      // byte past the bound.
      if (used > max_bytes) return too_long();
      // The extra byte proves an overrun: with a bound of 10 and no reported size the buffer grows
      // from 0 to 11, and an 11th byte read means too long. At SIZE_MAX adding 1 would wrap to 0.
      const std::size_t cap = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
      data.resize(std::min(std::max<std::size_t>(data.size() * 2, 64 * 1024), cap));
    }
    const ssize_t n = ::read(file.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return too_long();
  data.resize(used);
  return data;
}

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
  // Released before closing, so that the destructor cannot close the same number again, even after
  // a failure.
  const int fd = release();
  if (fd < 0) return {};
  // EINTR counts as closed: Linux has already freed the descriptor by then, and a retry could
  // close one another thread has just opened.
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

Status WriteFile::open(const std::filesystem::path& path, bool append) {
  if (append) {
    fd_.reset(open_file(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0666));
  } else {
    // unlink removes a symbolic link itself, not its target. A missing entry is fine; O_EXCL then
    // makes the open fail if something new appears at the path in between.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    fd_.reset(open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  }
  if (!fd_.valid()) return os_error(errno);
  return {};
}

namespace {

// Runs `write_some(done)` until all `size` bytes are written.
template <class WriteSome>
Status write_loop(size_t size, WriteSome&& write_some) {
  size_t done = 0;
  // With a size of 0 nothing is called and the result is success. If 4 of 10 bytes are accepted,
  // the next call starts at byte 4.
  while (done < size) {
    const ssize_t n = write_some(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // Without this check, a call that keeps accepting nothing would loop forever.
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status write_all(int fd, std::span<const std::byte> bytes) {
  return write_loop(bytes.size(), [&](size_t done) {
    return ::write(fd, bytes.data() + done, bytes.size() - done);
  });
}

Status write_all_at(int fd, std::span<const std::byte> bytes, std::uint64_t offset) {
  // pwrite does not move the file position, so the offset has to advance by `done` here; write_all
  // leaves that to the descriptor.
  return write_loop(bytes.size(), [&](size_t done) {
    return ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                    static_cast<off_t>(offset + done));
  });
}

Status copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::size_t max_bytes) {
  auto opened = open_regular_file(from);
  if (!opened) return opened.take_error();
  const UniqueFd in(*opened);
  // Opened after the source, so a source that is refused leaves `to` neither created nor
  // truncated.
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
    // `copied` never exceeds `max_bytes`, so the subtraction cannot wrap, whereas `copied + n`
    // could. The chunk that crosses the bound is not written, but earlier chunks stay in `to`.
    if (static_cast<std::size_t>(n) > max_bytes - copied) {
      return fail(ErrorKind::kLocal,
                  vo::format("{}: larger than {} bytes", path_text(from), max_bytes));
    }
    if (auto wrote = write_all(out.get(), {buf.get(), static_cast<size_t>(n)}); !wrote) {
      return wrote;
    }
    copied += static_cast<std::size_t>(n);
  }
  // Closed explicitly because the destructor would drop an error that the system reports only at
  // close.
  return out.close();
}

}  // namespace vo
