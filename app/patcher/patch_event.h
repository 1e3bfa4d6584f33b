// The "patch" event that a check and the HD downloader send to the launcher page: its phases and
// its payload. Pure functions and plain records; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vo {

// The steps a "patch" event reports.
namespace phase {
inline constexpr std::string_view kImport = "import";
inline constexpr std::string_view kQuery = "query";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kVerify = "verify";
inline constexpr std::string_view kRepair = "repair";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kError = "error";
}  // namespace phase

// The payload of the "patch" event.
struct PatchProgress {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double speed = 0;  // bytes per second; null in JSON when not finite
  std::string build;
  std::uint64_t seq = 0;
  std::uint64_t files = 0;
  std::string msg;
};

// Compact JSON with the keys phase, done, total, speed, build, seq, files, msg in this order.
std::string to_json(const PatchProgress& progress);

}  // namespace vo
