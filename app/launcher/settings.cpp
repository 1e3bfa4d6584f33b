#include "app/launcher/settings.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "app/store/atomic_file.h"
#include "base/file_io.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace vo {

namespace {

constexpr std::array<std::string_view, 3> kKeys = {"install_dir", "lang", "hd_rate_mb"};

// Three short fields: a settings.json longer than this was not written by a launcher, and is
// unreadable like any other damaged file.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

bool read_optional_text(json::Reader& r, std::optional<std::string>& out) {
  if (r.read_null()) return out.reset(), true;
  std::string s;
  if (!r.read_string(s)) return false;
  out = std::move(s);
  return true;
}

bool read_optional_number(json::Reader& r, std::optional<double>& out) {
  if (r.read_null()) return out.reset(), true;
  double v;
  if (!r.read_f64(v)) return false;
  out = v;
  return true;
}

bool read_field(json::Reader& r, Settings& s, size_t field) {
  switch (field) {
    case 0:
      return read_optional_text(r, s.install_dir);
    case 1:
      return read_optional_text(r, s.lang);
    default:
      return read_optional_number(r, s.hd_rate_mb);
  }
}

// The object form: missing keys are absent, and any key given twice, known or not, refuses the
// whole file.
bool read_object(json::Reader& r, Settings& s) {
  if (!r.begin_object("struct Settings")) return false;
  std::vector<std::string> seen;
  std::string scratch;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!r.next_key(key, scratch, more)) return false;
    if (!more) return true;
    for (const auto& k : seen) {
      if (k == key) return r.fail(vo::format("duplicate field `{}`", key));
    }
    seen.emplace_back(key);
    size_t i = 0;
    while (i < kKeys.size() && kKeys[i] != key) ++i;
    if (i == kKeys.size() ? !r.skip_value() : !read_field(r, s, i)) return false;
  }
}

void append_utf16le(std::string& out, char32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
  json::Reader r(text);
  Settings s;
  bool ok;
  if (r.peek() == '[') {
    ok = json::read_tuple_struct(r, "Settings", 3, [&](size_t i) { return read_field(r, s, i); });
  } else {
    ok = read_object(r, s);
  }
  if (!ok || !r.finish()) return std::nullopt;
  return s;
}

std::string settings_to_json(const Settings& s) {
  json::Writer w(json::Writer::Style::kPretty);
  w.begin_object();
  w.key("install_dir").string_or_null(s.install_dir);
  w.key("lang").string_or_null(s.lang);
  w.key("hd_rate_mb").number_or_null(s.hd_rate_mb);
  w.end_object();
  return std::move(w).text();
}

fs::path settings_path(const std::optional<fs::path>& config_dir) {
  return (config_dir ? *config_dir : private_temp_dir()) / "settings.json";
}

Settings load_settings(const fs::path& path) {
  auto text = read_whole_file(path, kMaxSettingsBytes);
  auto parsed = text ? parse_settings(*text) : std::nullopt;
  return parsed ? std::move(*parsed) : Settings{};
}

Status save_settings(const fs::path& path, const Settings& settings) {
  return write_atomic(path, settings_to_json(settings));
}

Status update_settings(const fs::path& path, const std::function<void(Settings&)>& change) {
  static std::mutex lock;
  std::lock_guard hold(lock);
  Settings s = load_settings(path);
  change(s);
  return save_settings(path, s);
}

std::string install_dir_txt_bytes(const fs::path& folder) {
  const std::string text = path_text(folder);
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    for (size_t k = 1; k < len; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_utf16le(out, 0xD800 + (cp >> 10));
      append_utf16le(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_utf16le(out, cp);
    }
  }
  return out;
}

void write_install_dir_txt(const fs::path& settings_file, const fs::path& folder) {
  (void)write_atomic(settings_file.parent_path() / "install_dir.txt",
                     install_dir_txt_bytes(folder));
}

namespace {

// Whether `folder` is a real folder (not a link) of this user that nobody else may enter.
bool is_private_folder(const fs::path& folder, uid_t uid) {
  struct stat st;
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 077) == 0;
}

// A fresh folder of this process's own, for when another user holds the usual name. Made once:
// every later call of the process gets the same one, so what is saved there is found again.
fs::path fresh_private_folder(const fs::path& base, uid_t uid, const fs::path& usual) {
  static std::mutex mutex;
  static std::optional<fs::path> made;
  std::lock_guard hold(mutex);
  if (made && is_private_folder(*made, uid)) return *made;
  std::string tmpl = (base / ("velmo-online-" + std::to_string(uid) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return usual;  // writes below it fail and are reported
  made = tmpl;
  return *made;
}

}  // namespace

fs::path private_temp_dir() {
  const uid_t uid = ::getuid();
  const fs::path base = fs::temp_directory_path();
  const fs::path usual = base / ("velmo-online-" + std::to_string(uid));
  ::mkdir(usual.c_str(), 0700);
  if (is_private_folder(usual, uid)) return usual;
  return fresh_private_folder(base, uid, usual);
}

fs::path default_install_dir(const UserDirs& dirs) {
  if (auto data = xdg_base_dir(dirs.data_home, dirs.home, ".local/share")) {
    return fs::path(*data) / "Velmo Online";
  }
  return private_temp_dir() / "Velmo Online";
}

fs::path resolve_install_dir(const fs::path& settings_file, const Options& options) {
  if (const auto& env_value = options.install_dir) return fs::path(*env_value);
  Settings settings = load_settings(settings_file);
  // The launcher records absolute folders only; an empty or relative one would put the store in
  // whatever folder the process happens to run in, so it counts as no choice.
  if (settings.install_dir && fs::path(*settings.install_dir).is_absolute()) {
    return fs::path(*settings.install_dir);
  }
  return default_install_dir(options.dirs);
}

}  // namespace vo
