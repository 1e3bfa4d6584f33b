#include "app/store/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace vo {

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::uint64_t available_bytes_near(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  struct stat st;
  while (::stat(at.c_str(), &st) != 0) {
    if (!at.has_relative_path() && at.has_root_path()) break;  // "/" itself is unreadable
    std::filesystem::path parent = at.parent_path();
    if (parent == at || parent.empty()) {
      at = path;  // the path ran out of parents: ask for the folder itself, which fails
      break;
    }
    at = std::move(parent);
  }
  return available_bytes(at).value_or(0);
}

}  // namespace vo
