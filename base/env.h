// The launcher's environment switches: every VO_ variable is read anew at each use, and a value
// that is not valid UTF-8 counts as unset. Callable from any thread.
#pragma once

#include <optional>
#include <string>

namespace vo {

// The variable's text, or none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Test mode: VO_TEST set to any valid UTF-8 text, the empty text included.
bool test_mode();

// A test switch: its text only in test mode, none otherwise.
std::optional<std::string> test_env(const char* name);

}  // namespace vo
