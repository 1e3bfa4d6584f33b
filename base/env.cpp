/*
 * Looks up environment variables and folders afresh on every call, keeping no state. The switches
 * pass through env_text() and its UTF-8 test, while HOME is taken as raw bytes.
 */
#include "base/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace vo {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool test_mode() {
  return env_text("VO_TEST").has_value();
}

std::optional<std::string> test_env(const char* name) {
  if (!test_mode()) return std::nullopt;
  return env_text(name);
}

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, and the buffer is then 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // pw_dir points into buf, so the text is copied before buf is freed.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> xdg_base_dir(const std::optional<std::string>& value,
                                        const std::optional<std::string>& home,
                                        std::string_view fallback) {
  auto absolute = [](const std::optional<std::string>& p) {
    return p && !p->empty() && p->front() == '/';
  };
  if (absolute(value)) return value;
  if (!absolute(home)) return std::nullopt;
  std::string dir = *home;
  // A home of "/" gives "/.config", not "//.config".
  if (dir.back() != '/') dir.push_back('/');
  dir.append(fallback);
  return dir;
}

}  // namespace vo
