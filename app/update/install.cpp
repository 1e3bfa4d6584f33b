#include "app/update/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>

#include "app/store/atomic_file.h"
#include "app/store/file_ops.h"
#include "base/text.h"

namespace vo::update {

namespace fs = std::filesystem;

namespace {

Error step_failed(const fs::path& path, const Error& error) {
  return fail(vo::format("{}: {}", path.string(), error.text()));
}

// The new file beside `target`: a hidden name of its own that no other file has.
Result<std::pair<UniqueFd, fs::path>> make_new_file(const fs::path& target) {
  std::string name =
      (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return step_failed(name, os_error(errno));
  return std::pair{UniqueFd(fd), fs::path(name)};
}

// Writes, sets the mode and flushes the new file; the error names it.
Status fill_new_file(UniqueFd& file, const fs::path& path, std::string_view bytes, mode_t mode) {
  const std::span<const std::byte> data(reinterpret_cast<const std::byte*>(bytes.data()),
                                        bytes.size());
  if (Status s = write_all(file.get(), data); !s) return step_failed(path, s.failure());
  if (::fchmod(file.get(), mode) != 0) return step_failed(path, os_error(errno));
  if (Status s = full_sync(file.get()); !s) return step_failed(path, s.failure());
  if (Status s = file.close(); !s) return step_failed(path, s.failure());
  return {};
}

// After the rename: the folder's entry is flushed too, so that the swap survives a power cut. A
// failure here changes nothing that is already done, so it is not reported.
void sync_folder(const fs::path& folder) {
  UniqueFd dir(open_file(folder, O_RDONLY | O_DIRECTORY));
  if (dir.valid()) (void)full_sync(dir.get());
}

}  // namespace

Status replace_executable(const fs::path& target, std::string_view bytes) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return step_failed(target, os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(vo::format("{}: not a regular file", target.string()));
  auto made = make_new_file(target);
  if (!made) return made.take_error();
  auto& [file, path] = *made;
  Status filled = fill_new_file(file, path, bytes, st.st_mode & 07777);
  if (filled && ::rename(path.c_str(), target.c_str()) != 0) {
    filled = step_failed(target, os_error(errno));
  }
  if (!filled) {
    ::unlink(path.c_str());
    return filled;
  }
  sync_folder(target.parent_path());
  return {};
}

}  // namespace vo::update
