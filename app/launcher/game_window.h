// The game window: PLAY opens window "game" on the game page of the content server's origin
// (velmo://<web domain>/oyna), served from the store the last check opened; the launcher window
// hides while it is open. When the game window is destroyed the launcher window comes back, the
// page hears "recheck" and a check starts, or, when a launcher update was installed meanwhile,
// the application restarts instead.
//
// Lines on standard error: "play: opening the game window" (test mode), "play: {}" (the window
// cannot be built), "launcher update: restarting after the game window closed", and those of the
// webview tweaks (app/game/webview_tweaks.h).
//
// Threads: open_game runs on the shell's asynchronous runtime (the play command) and asks the
// main thread for every window operation; show_test_game_window and on_game_window_event run on
// the main thread. The shell must manage an AppState.
#pragma once

#include <string>

#include "base/result.h"
#include "shell/shell.h"

namespace vo {

// Opens the game window, or brings it to the front when it is open. Fails with "not ready" when
// no check has opened a store, with "busy" while an install-folder move or an uninstall holds
// AppState::busy, and with the shell's text when the window cannot be built (the record made for
// it is dropped from AppState::game again).
Status open_game(shell::Shell& shell);

// The test-window treatment around the first showing of the game window (test mode; main thread).
void show_test_game_window(shell::Shell& shell, const std::string& label);

// The game window's event handler (main thread): on `destroyed` it empties AppState::game, then
// restarts the application when update_pending is set (carrying on below when the restart
// fails), else shows the launcher window again, emits "recheck" and starts a check without repair.
void on_game_window_event(shell::Shell& shell, shell::WindowEvent event);

// The command play: open_game on the asynchronous runtime; its error text is the rejection.
void play(shell::Shell& shell, const shell::Invocation& call);

}  // namespace vo
