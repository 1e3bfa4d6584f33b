// The per-user folders of the application, each named by its bundle identifier (XDG rules on
// Linux). Pure: the session's folders are passed in (base/options.h), so the rules are tested
// without touching the environment. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/options.h"
#include "base/result.h"

namespace vo::shell {

struct AppFolders {
  std::string config;      // $XDG_CONFIG_HOME/<id>, default ~/.config/<id>
  std::string data;        // $XDG_DATA_HOME/<id>, default ~/.local/share/<id>
  std::string local_data;  // the same as `data`: XDG has no separate machine-local data folder
  std::string cache;       // $XDG_CACHE_HOME/<id>, default ~/.cache/<id>
  std::string resources;   // the folder that holds the executable
};

// The folders for `bundle_id`. An XDG folder of `dirs` counts only when it is an absolute path
// (the XDG rule: relative values are ignored). `dirs.home` is used for the defaults; it must be
// absolute when a default is needed, otherwise the call fails. `exe_path` is the executable's
// path.
Result<AppFolders> app_folders(std::string_view bundle_id, const UserDirs& dirs,
                               std::string_view exe_path);

// app_folders with /proc/self/exe.
Result<AppFolders> app_folders_of_process(std::string_view bundle_id, const UserDirs& dirs);

}  // namespace vo::shell
