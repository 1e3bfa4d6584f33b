/*
 * Collects the process's settings from environment variables into one Options value, through a
 * lookup function that the caller supplies. Plain texts, XDG folders and test switches each pass
 * through their own filter, and a refused value looks the same as an unset one. The home folder
 * comes from HOME or else from the password database, and xdg_base_dir() later combines it with an
 * XDG value.
 */
#include "base/options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace vo {

namespace {

bool is_absolute(const std::optional<std::string>& path) {
  // The order matters: front() may be called only once the text is known to exist and not be
  // empty.
  return path && !path->empty() && path->front() == '/';
}

// The variable's text, or none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A test switch: its text only in test mode.
std::optional<std::string> test_env(const EnvLookup& env, bool test, const char* name) {
  if (!test) return std::nullopt;
  return env_text(env, name);
}

// An XDG folder: its text only when it is an absolute path.
std::optional<std::string> xdg_env(const EnvLookup& env, const char* name) {
  auto text = env_text(env, name);
  if (!is_absolute(text)) return std::nullopt;
  return text;
}

std::optional<std::string> home_of(const EnvLookup& env) {
  // An empty HOME counts as unset. A relative one is kept here and refused later by
  // xdg_base_dir().
  if (const char* home = env("HOME"); home != nullptr && *home != '\0') return home;
  return password_home();
}

}  // namespace

Options read_options(const EnvLookup& env) {
  Options o;
  o.install_dir = env_text(env, "VO_INSTALL_DIR");
  o.patch_base = env_text(env, "VO_PATCH_BASE");
  o.site = env_text(env, "VO_SITE");
  o.content_dir = env_text(env, "VO_CONTENT_DIR");
  o.appimage = env_text(env, "APPIMAGE");
  o.hd_rate = env_text(env, "VO_HD_RATE");
  o.autoplay = env_text(env, "VO_AUTOPLAY");
  // For the switches read with has_value(), presence alone counts: VO_NO_SELF_UPDATE=0 or an empty
  // text turns it on as well.
  o.no_self_update = env_text(env, "VO_NO_SELF_UPDATE").has_value();
  o.mute = env_text(env, "VO_MUTE").has_value();
  o.game_size = env_text(env, "VO_GAME_SIZE");
  o.fps60 = env_text(env, "VO_FPS60").has_value();
  o.dirs.home = home_of(env);
  o.dirs.config_home = xdg_env(env, "XDG_CONFIG_HOME");
  o.dirs.data_home = xdg_env(env, "XDG_DATA_HOME");
  o.dirs.cache_home = xdg_env(env, "XDG_CACHE_HOME");
  o.dirs.runtime_dir = xdg_env(env, "XDG_RUNTIME_DIR");

  // Has to be known before the test_env() calls below, which yield nothing without it.
  const bool test = o.test = env_text(env, "VO_TEST").has_value();
  o.test_log = test_env(env, test, "VO_TEST_LOG");
  o.test_script = test_env(env, test, "VO_TEST_SCRIPT");
  o.snap = test_env(env, test, "VO_SNAP");
  o.snap_at = test_env(env, test, "VO_SNAP_AT");
  o.test_map = test_env(env, test, "VO_TEST_MAP");
  o.test_hdfile = test_env(env, test, "VO_TEST_HDFILE");
  o.test_js = test_env(env, test, "VO_TEST_JS");
  o.test_query = test_env(env, test, "VO_TEST_QUERY");
  o.test_ask = test_env(env, test, "VO_TEST_ASK");
  o.update_endpoint = test_env(env, test, "VO_UPDATE_ENDPOINT");
  o.repair = test_env(env, test, "VO_REPAIR").has_value();
  o.skip_room_check = test_env(env, test, "VO_TEST_SKIP_ROOM").has_value();
  o.asset_base = test_env(env, test, "VO_ASSET_BASE");
  return o;
}

Options options_of_process() {
  return read_options([](const char* name) -> const char* { return std::getenv(name); });
}

std::optional<std::string> password_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; the fixed size is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry, and only a null `found` tells that case.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // pw_dir points into `buf`, so the text must be copied before the buffer goes away.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> xdg_base_dir(const std::optional<std::string>& value,
                                        const std::optional<std::string>& home,
                                        std::string_view fallback) {
  // A relative value is ignored, not resolved against the current folder.
  if (is_absolute(value)) return value;
  if (!is_absolute(home)) return std::nullopt;
  std::string dir = *home;
  // With the fallback ".cache", "/home/u" gives "/home/u/.cache" and "/" gives "/.cache", without
  // a doubled slash. back() is defined because an absolute path has at least one character.
  if (dir.back() != '/') dir.push_back('/');
  dir.append(fallback);
  return dir;
}

}  // namespace vo
