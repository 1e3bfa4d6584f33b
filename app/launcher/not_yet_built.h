// Parts of the launcher that this build does not have yet, each as a named stand-in that does
// nothing and claims nothing, so that start-up keeps its order and every caller its place.
// Callable on the main thread during start-up.
#pragma once

#include "shell/shell.h"

namespace vo {

// The single-instance hand-over: not built; a second start runs as a second instance.
inline void install_single_instance(shell::Shell&) {}

// The launcher self-update task: not built; no update is looked for.
inline void spawn_self_update(shell::Shell&) {}

// The webview tweaks and the test harness's runners: not built.
inline void launcher_insets_tweak(const shell::NativeHandles&) {}
inline void hide_test_window(shell::Shell&, const std::string& /*label*/) {}
inline void snapshots(shell::Shell&) {}
inline void test_script(shell::Shell&) {}

}  // namespace vo
