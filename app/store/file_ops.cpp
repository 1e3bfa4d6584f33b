#include "app/store/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/store/atomic_file.h"

namespace vo {

namespace {

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

vopack::Status WriteFile::open(const std::filesystem::path& path, bool append) {
  (void)close();
  fd_ = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                      0666);
  if (fd_ < 0) return vopack::os_error(errno);
  return {};
}

vopack::Status WriteFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return vopack::os_error(errno);
  return {};
}

vopack::Status copy_file_contents(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  Fd in{open_retrying(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return vopack::os_error(errno);
  Fd out{open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return vopack::os_error(errno);
  constexpr size_t kBuffer = 1 << 20;
  std::unique_ptr<std::byte[]> buf(new std::byte[kBuffer]);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vopack::os_error(errno);
    }
    if (n == 0) break;
    if (auto wrote = write_all(out.fd, {buf.get(), static_cast<size_t>(n)}); !wrote) return wrote;
  }
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return vopack::os_error(errno);
  return {};
}

}  // namespace vo
