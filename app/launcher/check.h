// A check, as the application runs it: the `check` command takes AppState::busy, empties the
// store slot, raises Hd::stop and starts one thread; that thread runs the patcher's
// check_flow, installs the new store, hands it to the HD downloader after an online check, and
// sends the last "patch" event ("ready" or "error") after it has released the flags.
//
// At most one check runs at a time (AppState::busy). check() may be called from any thread;
// check_thread() runs on the check's own thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/patcher/check_context.h"
#include "app/patcher/seams.h"
#include "base/thread_group.h"

namespace vo {

class AppState;

// What the check thread needs of the application around it.
struct CheckThreadEnv {
  std::shared_ptr<AppState> app;                       // never null
  EmitEvent emit;                                      // to the application's pages
  std::function<std::filesystem::path()> install_dir;  // the content root, resolved per check
  std::optional<std::filesystem::path> resource_dir;   // a seed folder candidate
  const Seams* seams = &system_seams();
  // How the HD downloader's thread is started; empty: on the application's thread group.
  StartThread start_thread;
};

// Starts a check on a thread of AppState::threads unless one (or a move, or an uninstall) runs:
// false when AppState::busy was held, or when the application is ending (the group refuses).
// Ends the process with status 101 when the thread cannot be started.
bool start_check(const CheckThreadEnv& env, bool repair);

// The body of the check thread. Clears AppState::busy and Hd::stop before its last event, which
// is "ready" or "error"; never throws.
void check_thread(const CheckThreadEnv& env, bool repair);

}  // namespace vo
