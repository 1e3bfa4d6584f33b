// settings.json (the user's install folder, page language and HD rate), install_dir.txt beside
// it, and the one rule that gives the install folder.
//
// settings.json is read leniently (a damaged file reads as all fields absent) and written whole as
// a pretty JSON object. Every user loads it anew, changes the field it owns and saves the record;
// update_settings holds one process-wide lock around that load-change-save, so two saves can never
// publish a torn mix. Callable from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/options.h"
#include "base/result.h"

namespace vo {

namespace fs = std::filesystem;

struct Settings {
  std::optional<std::string> install_dir;
  std::optional<std::string> lang;
  std::optional<double> hd_rate_mb;
  bool operator==(const Settings&) const = default;
};

// Parses the read form: an object (any key order, nulls and missing keys absent, other keys
// skipped, a repeated key refused) or an array of exactly three values. None when unreadable.
std::optional<Settings> parse_settings(std::string_view text);

// The written form: the three keys in order, two-space indent, no newline at the end.
std::string settings_to_json(const Settings& settings);

// <config folder>/settings.json; the private temporary folder when there is no config folder.
fs::path settings_path(const std::optional<fs::path>& config_dir);

// Reads settings.json; all fields absent when it is missing or unreadable, which includes anything
// but a regular file (a symbolic link to one is followed) and a file longer than 1 MiB. Never
// waits on a FIFO or a device in its place.
Settings load_settings(const fs::path& path);

// Writes settings.json atomically; the storage error text on failure.
Status save_settings(const fs::path& path, const Settings& settings);

// Loads, applies `change`, saves: under one process-wide lock.
Status update_settings(const fs::path& path, const std::function<void(Settings&)>& change);

// The bytes of install_dir.txt: the UTF-16LE byte-order mark, then the folder's display text
// (ill-formed UTF-8 as U+FFFD) in UTF-16LE, surrogate pairs above U+FFFF.
std::string install_dir_txt_bytes(const fs::path& folder);

// Writes install_dir.txt beside settings.json; failures are ignored.
void write_install_dir_txt(const fs::path& settings_file, const fs::path& folder);

// The install folder when nothing chooses one: $XDG_DATA_HOME (or ~/.local/share) of `dirs` joined
// with "Velmo Online"; without a home folder, "Velmo Online" in the private temporary folder.
fs::path default_install_dir(const UserDirs& dirs);

// A temporary folder of this user alone (mode 0700, owned by the user, not a symbolic link),
// made when missing, under one stable name shared by every process of the user. When another user
// holds that name, the process makes a fresh folder of its own once and keeps using it.
fs::path private_temp_dir();

// The install folder: VO_INSTALL_DIR of `options` when set (unchanged, even empty), else the
// settings' install_dir when it is an absolute path, else the default. Evaluated anew each call.
fs::path resolve_install_dir(const fs::path& settings_file, const Options& options);

}  // namespace vo
