// What a check and the HD downloader share: the patch server's URL layout and base, the "patch"
// event with its payload, the check's context, and the two functions that word network and
// storage failures ("offline: ..." and "disk: ..." are what the launcher page keys on).
//
// Pure functions and plain records; callable from any thread. Events may be sent from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/net/http_client.h"
#include "app/patcher/seams.h"
#include "base/options.h"
#include "base/result.h"

namespace vo {

namespace fs = std::filesystem;

// Sends one event (name, JSON payload) to the application's pages; failures are ignored.
using EmitEvent = std::function<void(std::string_view event, const std::string& payload)>;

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

// What a check hands to the steps it calls.
struct CheckContext {
  EmitEvent emit;          // to the application's pages
  fs::path root;           // the content root (install folder)
  std::string patch_base;  // the patch server's base URL
  net::HttpClient client;  // a copy of the shared client
  // The application's resource folder, when the shell can give it (a seed folder candidate).
  std::optional<fs::path> resource_dir;
  // Time, sleep and free space.
  const Seams* seams = &system_seams();
  // True once the check is to end at once (the application is ending); empty: never. Asked from
  // the check's thread only, often: it must be cheap (an atomic flag).
  std::function<bool()> halt = nullptr;
  // The check's switches of start-up's record (use_options).
  std::optional<fs::path> content_dir = std::nullopt;  // VO_CONTENT_DIR: the first seed folder
  std::optional<fs::path> appimage = std::nullopt;     // APPIMAGE: "content" beside it is one too
  bool skip_room_check = false;  // VO_TEST_SKIP_ROOM (test mode): no free-space check

  // Takes the check's switches from `options` (base/options.h): VO_CONTENT_DIR, APPIMAGE and
  // VO_TEST_SKIP_ROOM. The patch base is given with the context (patch_base()).
  void use_options(const Options& options);

  // Helpers for the steps.
  void emit_patch(const PatchProgress& progress) const;
  bool halted() const { return halt && halt(); }
  // A GET of `url` that the check's halt ends.
  net::Request get(std::string url) const;
};

// The failure of a check whose halt ended it; a halted step is never tried again.
Error halted_failure();

// Sleeps `duration` through ctx.seams; a check that can be halted sleeps in slices of at most
// 100 ms and wakes early once halted.
void pause_unless_halted(const CheckContext& ctx, std::chrono::milliseconds duration);

// The base with every trailing "/" removed, then "/", then the path unchanged.
std::string join_url(std::string_view base, std::string_view path);

// `from_env` (VO_PATCH_BASE, base/options.h) when given (even empty), else the built-in base.
std::string patch_base(const std::optional<std::string>& from_env);

// "offline: {label}: {text}" when no connection was made or a time-out elapsed, else
// "{label}: {text}".
std::string net_error_text(std::string_view label, const net::Error& error);

// "disk: full ({})" for an error of kind kDiskFull (ENOSPC, EDQUOT), "disk: not writable ({})" for
// kNotWritable (EACCES, EPERM, EROFS), else the error's own text; {} is the error's text
// ("<description> (os error N)").
std::string disk_error_text(const Error& error);

// The kind of a failed request: kOffline when no connection was made or a time-out elapsed,
// kHttpStatus for a refused status, else kOther.
ErrorKind failure_kind(const net::Error& error);

// A failed request as the patcher reports it: the text of net_error_text, with failure_kind.
Error net_failure(std::string_view label, const net::Error& error);

// A storage failure as the patcher reports it: the text of disk_error_text, kind and code kept.
Error disk_failure(const Error& error);

}  // namespace vo
