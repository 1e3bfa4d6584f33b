// Every piece of the launcher that this build does not have yet, in this one place, each as a
// named stand-in that claims nothing, so that start-up keeps its order and every caller its
// place:
//   - the test harness's snapshot runner (timed snapshots of the visible windows and the game
//     page's report), started by the setup step before the test-script runner.
// Called on the main thread during start-up.
#pragma once

#include "shell/shell.h"

namespace vo {

// The test harness's snapshot runner.
inline void snapshots(shell::Shell&) {}

}  // namespace vo
