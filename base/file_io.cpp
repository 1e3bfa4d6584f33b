#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace vo {

namespace {
// strerror_r comes as GNU (returns the text) or XSI (fills the buffer); both are thread-safe.
[[maybe_unused]] const char* error_text(int rc, const char* buf) {
  return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* text, const char*) {
  return text;
}
}  // namespace

std::string os_error_description(int errno_value) {
  char buf[256] = {};
  return error_text(strerror_r(errno_value, buf, sizeof buf), buf);
}

namespace {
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
      return ErrorKind::kOther;
  }
}
}  // namespace

Error os_error(int errno_value) {
  return Error(kind_of_errno(errno_value),
               vo::format("{} (os error {})", os_error_description(errno_value), errno_value),
               errno_value);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  struct stat st = {};
  std::string data;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(std::max<std::size_t>(data.size() * 2, 64 * 1024));
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return os_error(e);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

}  // namespace vo
