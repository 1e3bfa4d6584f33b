// The per-user folders of the application, each named by its bundle identifier (XDG rules on
// Linux). Pure: the environment is passed in, so the rules are tested without touching it.
// Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vo::shell {

struct AppFolders {
  std::string config;      // $XDG_CONFIG_HOME/<id>, default ~/.config/<id>
  std::string data;        // $XDG_DATA_HOME/<id>, default ~/.local/share/<id>
  std::string local_data;  // the same as `data`: XDG has no separate machine-local data folder
  std::string cache;       // $XDG_CACHE_HOME/<id>, default ~/.cache/<id>
  std::string resources;   // the folder that holds the executable
};

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The folders for `bundle_id`. An XDG variable counts only when it holds an absolute path (the
// XDG rule: relative values are ignored). `home` is used for the defaults; it must be absolute
// when a default is needed, otherwise the call fails. `exe_path` is the executable's path.
Result<AppFolders> app_folders(std::string_view bundle_id, const EnvLookup& env,
                               std::optional<std::string> home, std::string_view exe_path);

// app_folders with this process's environment, $HOME (else the password database) and
// /proc/self/exe.
Result<AppFolders> app_folders_of_process(std::string_view bundle_id);

}  // namespace vo::shell
