// The reply of the `info` command: what the launcher page shows in its side panel.
// Reading it touches only files (settings.json, state/current.bin); callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/options.h"

namespace vo {

// The platform the build runs on, as the page is told.
#if defined(__APPLE__)
inline constexpr std::string_view kPlatformName = "macos";
#else
inline constexpr std::string_view kPlatformName = "linux";
#endif

struct Info {
  std::string install_dir;  // display text: ill-formed UTF-8 as U+FFFD
  std::string build;        // of the installed manifest; "" when none
  std::uint64_t seq = 0;
  std::string launcher;
  std::string lang;  // "" when none was chosen
  std::string os;
  bool autoplay = false;   // VO_AUTOPLAY set to a non-empty text
  std::uint64_t free = 0;  // bytes available where the install folder is (or will be)
};

// Compact JSON, keys in the order above.
std::string to_json(const Info& info);

// Gathers the Info for the settings file at `settings_file` and start-up's `options`.
Info gather_info(const std::filesystem::path& settings_file, const Options& options);

}  // namespace vo
