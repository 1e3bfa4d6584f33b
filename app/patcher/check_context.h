// What a check hands to the steps it calls (the pages' event function, the content root, the
// patch base, a client, the seams, the halt and the check's switches), and the helpers with which a
// step ends at once when the check is halted. Plain records; a context is used on its check's
// thread. Events may be sent from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/net/http_client.h"
#include "app/patcher/patch_event.h"
#include "app/patcher/seams.h"
#include "base/options.h"
#include "base/result.h"

namespace vo {

namespace fs = std::filesystem;

// Sends one event (name, JSON payload) to the application's pages; failures are ignored.
using EmitEvent = std::function<void(std::string_view event, const std::string& payload)>;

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
  // VO_TEST_SKIP_ROOM. The patch base is given with the context (net::patch_base).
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

}  // namespace vo
