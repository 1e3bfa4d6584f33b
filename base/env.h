// The launcher's environment: its switches (every VO_ variable is read anew at each use, and a
// value that is not valid UTF-8 counts as unset) and the user's home and XDG base folders.
// Callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vo {

// The variable's text, or none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Test mode: VO_TEST set to any valid UTF-8 text, the empty text included.
bool test_mode();

// A test switch: its text only in test mode, none otherwise.
std::optional<std::string> test_env(const char* name);

// The user's home folder: $HOME when it is set and not empty, else this user's entry in the
// password database (read with the reentrant getpwuid_r); none when neither gives one.
std::optional<std::string> home_dir();

// An XDG base folder (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME): `value`, the variable's
// text, when it is an absolute path (the XDG rule: a relative value is ignored); else `home`
// joined with `fallback` (".config", ".local/share", ".cache") when `home` is absolute; else
// none. Pure.
std::optional<std::string> xdg_base_dir(const std::optional<std::string>& value,
                                        const std::optional<std::string>& home,
                                        std::string_view fallback);

}  // namespace vo
