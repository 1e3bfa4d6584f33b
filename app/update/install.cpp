/*
 * Fills a hidden sibling of the executable and renames it over the target as the last step. A
 * NewLauncherFile goes from create() through append() calls, optionally map(), to install(). It
 * owns a descriptor and a path, and -1 or an empty path marks what is no longer its to clean up,
 * so an early return removes the file through the destructor. Files left by a killed process are
 * found again by name, so the pattern built in create() and the one is_new_launcher_file_name()
 * tests must stay the same.
 */
#include "app/update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "app/store/atomic_file.h"
#include "base/file_io.h"
#include "base/text.h"

namespace vo::update {

namespace fs = std::filesystem;

namespace {

// A new file is named "." + the executable's name + kNewFileInfix + the suffix mkostemp makes of
// its six "X".
constexpr const char* kNewFileInfix = ".new-";
constexpr std::size_t kNewFileSuffixLength = 6;

Error step_failed(const fs::path& path, const Error& error) {
  return fail(vo::format("{}: {}", path.string(), error.text()));
}

// After the rename: the folder's entry is flushed too, so that the swap survives a power cut. A
// failure here changes nothing that is already done, so it is not reported.
void sync_folder(const fs::path& folder) {
  UniqueFd dir(open_file(folder, O_RDONLY | O_DIRECTORY));
  if (dir.valid()) (void)full_sync(dir.get());
}

}  // namespace

// The source is left null and empty, so the region is unmapped once, by the new owner.
MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBytes::~MappedBytes() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

Result<NewLauncherFile> NewLauncherFile::create(const fs::path& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return step_failed(target, os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(vo::format("{}: not a regular file", target.string()));
  // A hidden name of its own that no other file has.
  std::string name = (target.parent_path() / ("." + target.filename().string() + kNewFileInfix +
                                              std::string(kNewFileSuffixLength, 'X')))
                         .string();
  // mkostemp overwrites the six "X" inside `name`, so the string holds the real path only after
  // this call. The file starts out readable and writable by its owner alone.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return step_failed(name, os_error(errno));
  // The mask drops the file type and keeps the permission bits: 0100755 becomes 0755.
  return NewLauncherFile(target, fs::path(name), fd, st.st_mode & 07777);
}

// The path is exchanged, not just moved, because a moved-from path has no guaranteed value; were
// it still set, the source's destructor would unlink the file the new owner is using.
NewLauncherFile::NewLauncherFile(NewLauncherFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::exchange(other.path_, fs::path())),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      size_(other.size_) {}

// The two members are handled apart: when the rename in install() fails, the descriptor is already
// closed but the path is still set, and the file is still removed.
NewLauncherFile::~NewLauncherFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status NewLauncherFile::append(std::string_view bytes) {
  const std::span<const std::byte> data(reinterpret_cast<const std::byte*>(bytes.data()),
                                        bytes.size());
  if (Status s = write_all(fd_, data); !s) return step_failed(path_, s.failure());
  size_ += bytes.size();
  return {};
}

Result<MappedBytes> NewLauncherFile::map() const {
  // mmap refuses a length of 0, so an empty file gives an object without a mapping.
  if (size_ == 0) return MappedBytes();
  // A mapping outlives its descriptor and the file's name, so the result stays readable after
  // install().
  void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
  if (at == MAP_FAILED) return step_failed(path_, os_error(errno));
  return MappedBytes(static_cast<const std::uint8_t*>(at), size_);
}

Status NewLauncherFile::install() {
  // mkostemp's mode lacks the execute bit. Setting it before the flush lets the flush cover it
  // too.
  if (::fchmod(fd_, mode_) != 0) return step_failed(path_, os_error(errno));
  // The content must be on the device before the rename, or a power cut could leave the target's
  // name on an incomplete file.
  if (Status s = full_sync(fd_); !s) return step_failed(path_, s.failure());
  // Cleared before the close, so that the destructor does not close the same number again if close
  // reports an error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return step_failed(path_, os_error(errno));
  if (::rename(path_.c_str(), target_.c_str()) != 0) return step_failed(target_, os_error(errno));
  path_.clear();  // installed: nothing left to remove
  sync_folder(target_.parent_path());
  return {};
}

Status replace_executable(const fs::path& target, std::string_view bytes) {
  auto file = NewLauncherFile::create(target);
  if (!file) return file.take_error();
  if (Status s = file->append(bytes); !s) return s;
  return file->install();
}

bool is_new_launcher_file_name(std::string_view executable_name, std::string_view name) {
  const std::string prefix = "." + std::string(executable_name) + kNewFileInfix;
  // For "app" the prefix ".app.new-" has 9 characters, so only names of 15 pass; the exact length
  // leaves six characters for the check below.
  if (executable_name.empty() || name.size() != prefix.size() + kNewFileSuffixLength ||
      !name.starts_with(prefix)) {
    return false;
  }
  // mkostemp's alphabet.
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
}

void remove_stale_new_files(const fs::path& target) {
  const std::string executable_name = target.filename().string();
  // A bare file name has an empty parent path, which cannot be opened as a folder.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const int dir_fd = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);  // owns dir_fd from here on
  // A failed fdopendir leaves the descriptor with the caller.
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_new_launcher_file_name(executable_name, entry->d_name)) continue;
    struct stat st;
    // The link itself is examined, not its target, so the regular file test below skips it.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    (void)::unlinkat(dir_fd, entry->d_name, 0);  // removes the entry itself, never a link's target
  }
  ::closedir(dir);
}

}  // namespace vo::update
