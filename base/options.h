// Options: the launcher's environment switches (the README's "Environment switches"), read once
// at start, in the process entry, and handed down to the parts that act on them, whole or the
// fields a part needs. No part reads the environment after that; a test builds the record it
// wants instead of setting the process's environment.
//
// The reading rules: a value that is not valid UTF-8 counts as unset; "set" includes the empty
// text; the test switches are none outside test mode (VO_TEST set, the empty text included); an
// XDG folder counts only when it is an absolute path.
//
// A plain value: copy it freely. read_options and xdg_base_dir are pure; options_of_process reads
// this process's environment and is called once, on the main thread, before any thread starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vo {

// The folders of the user's session, as its environment names them.
struct UserDirs {
  // HOME when it is set and not empty (taken as it is), else this user's entry in the password
  // database; none when neither gives one.
  std::optional<std::string> home = std::nullopt;
  // XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME: the per-user folders (settings.json, the
  // default install folder under the data folder, the cache).
  std::optional<std::string> config_home = std::nullopt;
  std::optional<std::string> data_home = std::nullopt;
  std::optional<std::string> cache_home = std::nullopt;
  // XDG_RUNTIME_DIR: the folder of the single-instance lock and socket.
  std::optional<std::string> runtime_dir = std::nullopt;
};

struct Options {
  // VO_INSTALL_DIR: the install folder, in place of the one chosen in Settings and the default.
  std::optional<std::string> install_dir = std::nullopt;
  // VO_PATCH_BASE: the patch base, in place of the built-in one.
  std::optional<std::string> patch_base = std::nullopt;
  // VO_SITE: the site of the news and the server status, in place of https://<web domain>.
  std::optional<std::string> site = std::nullopt;
  // VO_CONTENT_DIR: the first folder looked in for seed content.
  std::optional<std::string> content_dir = std::nullopt;
  // APPIMAGE: seed content is also looked for in "content" beside this file.
  std::optional<std::string> appimage = std::nullopt;
  // VO_HD_RATE: the HD download rate in MB/s, in place of settings.json's; the text as given.
  std::optional<std::string> hd_rate = std::nullopt;
  // VO_AUTOPLAY: when not empty, the page presses PLAY by itself after the first check.
  std::optional<std::string> autoplay = std::nullopt;
  bool no_self_update = false;  // VO_NO_SELF_UPDATE set: no launcher update is looked for
  bool mute = false;            // VO_MUTE set: the game page is muted
  // VO_GAME_SIZE: the game window's size, "<width>x<height>".
  std::optional<std::string> game_size = std::nullopt;
  bool fps60 = false;  // VO_FPS60 set: WebKit's 60 fps preference is left as it is
  UserDirs dirs;       // HOME and the XDG folders

  bool test = false;  // VO_TEST set: test mode
  // The test switches: each none (or false) outside test mode.
  // VO_TEST_LOG: the file that standard error is appended to.
  std::optional<std::string> test_log = std::nullopt;
  // VO_TEST_SCRIPT: the test script of timed steps.
  std::optional<std::string> test_script = std::nullopt;
  // VO_SNAP, VO_SNAP_AT: the snapshots' folder and times.
  std::optional<std::string> snap = std::nullopt;
  std::optional<std::string> snap_at = std::nullopt;
  // VO_TEST_MAP, VO_TEST_HDFILE: the map and the HD file of the game page's report.
  std::optional<std::string> test_map = std::nullopt;
  std::optional<std::string> test_hdfile = std::nullopt;
  // VO_TEST_JS: a script of the test's own, run in the game page.
  std::optional<std::string> test_js = std::nullopt;
  // VO_TEST_QUERY: the query of the game page's address.
  std::optional<std::string> test_query = std::nullopt;
  // VO_TEST_ASK: "yes" or "no" answers the yes/no question without showing it.
  std::optional<std::string> test_ask = std::nullopt;
  // VO_UPDATE_ENDPOINT: the update endpoint, in place of the built-in one; http is allowed.
  std::optional<std::string> update_endpoint = std::nullopt;
  bool repair = false;           // VO_REPAIR set: every check the page starts is a repair
  bool skip_room_check = false;  // VO_TEST_SKIP_ROOM set: no free-space check before a download
  // VO_ASSET_BASE: where the game's asset requests that the store cannot answer go, in place of
  // the manifest's asset_base.
  std::optional<std::string> asset_base = std::nullopt;
};

// Reads one environment variable's bytes; null when it is unset.
using EnvLookup = std::function<const char*(const char* name)>;

// The record as `env` gives it, by the rules above.
Options read_options(const EnvLookup& env);

// read_options of this process's environment.
Options options_of_process();

// This user's home folder in the password database (read with the reentrant getpwuid_r), or none.
std::optional<std::string> password_home();

// An XDG base folder: `value`, the variable's text, when it is an absolute path (the XDG rule: a
// relative value is ignored); else `home` joined with `fallback` (".config", ".local/share",
// ".cache") when `home` is absolute; else none.
std::optional<std::string> xdg_base_dir(const std::optional<std::string>& value,
                                        const std::optional<std::string>& home,
                                        std::string_view fallback);

}  // namespace vo
