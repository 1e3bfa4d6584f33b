#include "base/env.h"

#include <cstdlib>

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

}  // namespace vo
