// Parts of the launcher that this build does not have yet, each as a named stand-in that does
// nothing and claims nothing, so that start-up keeps its order and every caller its place.
// Callable on the main thread during start-up.
#pragma once

#include "shell/shell.h"

namespace vo {

// The webview tweaks and the test harness's runners: not built.
inline void launcher_insets_tweak(const shell::NativeHandles&) {}
inline void hide_test_window(shell::Shell&, const std::string& /*label*/) {}
inline void snapshots(shell::Shell&) {}
inline void test_script(shell::Shell&) {}

}  // namespace vo
