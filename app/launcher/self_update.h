// The launcher's self-update task: started once by the setup step, it asks the update endpoint
// for a newer launcher, announces it to the page, downloads and installs it, and restarts the
// application as soon as no check, install-folder move or uninstall runs (AppState::busy) and no
// game window is open; with the game window open, its close handler restarts instead
// (update_pending).
//
// Lines on standard error: "launcher update: {}" (the updater cannot be had, or the check failed),
// "launcher update: {running} -> {offered}", "launcher update: refused / failed: {}", "launcher
// update: installed {}". Events to every page: "launcher-update" (the offered version) before the
// download, "launcher-update-failed" (the error text) when it fails.
//
// Threads: spawn_self_update on the main thread; self_update runs on the shell's asynchronous
// runtime and moves every wait (the check, the download and install, the 500 ms sleeps) onto the
// blocking-task pool, so no runtime thread blocks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/options.h"
#include "config/app_context.h"
#include "shell/shell.h"

namespace vo {

// The pause between two looks at AppState::busy while an installed update waits to restart.
inline constexpr std::chrono::milliseconds kUpdateWait{500};

// Sleeps `duration` on the calling thread; an interrupted sleep goes on for the time that is left.
void update_wait_sleep(std::chrono::milliseconds duration);

struct SelfUpdateJob {
  nlohmann::json plugins;            // the context's component settings (its "updater" entry)
  std::string running_version;       // the context's version
  std::filesystem::path executable;  // the running executable, as recorded at start
  // The wait between looks at AppState::busy (update_wait_sleep; tests count instead).
  std::function<void(std::chrono::milliseconds)> sleep = update_wait_sleep;
};

// The task. The shell must manage an AppState. Before it asks the endpoint it removes the new
// files that an update killed during its download left beside the executable
// (update::remove_stale_new_files).
void self_update(shell::Shell& shell, SelfUpdateJob job);

// Starts self_update on the asynchronous runtime, detached, with the context's settings and the
// executable's path as it is now; does nothing when VO_NO_SELF_UPDATE is set in `options`.
void spawn_self_update(shell::Shell& shell, const AppContext& context, const Options& options);

}  // namespace vo
