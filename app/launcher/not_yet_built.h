// Every piece of the launcher that this build does not have yet, in this one place, each as a
// named stand-in that claims nothing, so that start-up keeps its order and every caller its
// place:
//   - the webview tweaks and the test harness's runners (launcher insets, the test window's
//     treatment, test snapshots, test scripts);
//   - the command play (the game window): answered "not built: play" on the asynchronous
//     runtime, where its body will run.
// The start-up stand-ins are called on the main thread during start-up; the command stand-ins by
// the command handler on the main thread.
#pragma once

#include <string>

#include "base/text.h"
#include "shell/shell.h"

namespace vo {

// The webview tweaks and the test harness's runners.
inline void launcher_insets_tweak(const shell::NativeHandles&) {}
inline void hide_test_window(shell::Shell&, const std::string& /*label*/) {}
inline void snapshots(shell::Shell&) {}
inline void test_script(shell::Shell&) {}

// A command whose body is not part of this build: it says so instead of pretending.
inline void answer_not_built(shell::Shell& shell, const shell::Invocation& call) {
  shell.run_async([call] { call.reply.reject(vo::format("not built: {}", call.command)); });
}

// The command play.
inline void play(shell::Shell& shell, const shell::Invocation& call) {
  answer_not_built(shell, call);
}

}  // namespace vo
