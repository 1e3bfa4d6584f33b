/*
 * Works out the folder paths as text and creates or checks none of them. Config, data and cache
 * each take a base from xdg_base_dir, either the session's value or a default under home, and the
 * identifier is joined on. The first base that cannot be found ends the call with an error.
 */
#include "shell/folders.h"

#include <filesystem>

namespace vo::shell {

namespace {

// Avoids a double slash: "/d/" and "/d" both give "/d/org.x".
std::string join(const std::string& base, std::string_view name) {
  if (!base.empty() && base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

}  // namespace

Result<AppFolders> app_folders(std::string_view bundle_id, const UserDirs& dirs,
                               std::string_view exe_path) {
  // The identifier must stay a single path component; a slash or ".." would lead to some other
  // folder.
  if (bundle_id.empty() || bundle_id.find('/') != std::string_view::npos || bundle_id == "." ||
      bundle_id == "..") {
    return fail("app folders: the bundle identifier is not a folder name");
  }
  auto base = [&](const std::optional<std::string>& value, const char* var,
                  const char* fallback) -> Result<std::string> {
    std::optional<std::string> dir = xdg_base_dir(value, dirs.home, fallback);
    if (!dir) return fail(std::string("app folders: no home folder for the default of ") + var);
    return *dir;
  };
  AppFolders f;
  auto config = base(dirs.config_home, "XDG_CONFIG_HOME", ".config");
  if (!config) return config.take_error();
  auto data = base(dirs.data_home, "XDG_DATA_HOME", ".local/share");
  if (!data) return data.take_error();
  auto cache = base(dirs.cache_home, "XDG_CACHE_HOME", ".cache");
  if (!cache) return cache.take_error();
  f.config = join(*config, bundle_id);
  f.data = join(*data, bundle_id);
  f.local_data = f.data;
  f.cache = join(*cache, bundle_id);
  // "/opt/app/run" gives "/opt/app", "/run" gives an empty string that becomes "/", and a bare
  // "run" gives ".".
  std::size_t slash = exe_path.rfind('/');
  if (slash == std::string_view::npos) {
    f.resources = ".";
  } else {
    f.resources.assign(exe_path.data(), slash);
  }
  if (f.resources.empty()) f.resources = "/";
  return f;
}

Result<AppFolders> app_folders_of_process(std::string_view bundle_id, const UserDirs& dirs) {
  std::error_code ec;
  // With the error code a failed read does not throw but gives an empty path, so resources becomes
  // ".".
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return app_folders(bundle_id, dirs, exe);
}

}  // namespace vo::shell
