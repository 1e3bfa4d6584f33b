// The webview tweaks: small adjustments of the native window and webview behind the launcher and
// game windows that the shell's own operations do not make, through its capability layer
// (shell/capabilities.h), each reporting what it found and did in one line:
//   - the content-insets reset ("launcher window insets: {}" in test mode, "game window insets:
//     {}" always); WebKitGTK has no inset calls, so on Linux the summary is "no inset API";
//   - the 60 fps tweak on the game window ("game window: {}"): WebKit's preference that keeps
//     page rendering updates near 60 per second is switched off through its feature flag;
//   - the test-window treatment (test mode only): the window is made invisible, click-through,
//     kept out of the task bar and pager, lowered and moved far off-screen, and WebKit's window-
//     occlusion detection is switched off where there is one ("test window: occlusion detection
//     {}"), so that the page keeps running and rendering as if the window were visible.
//
// Threads: everything here runs on the main thread. The tweaks that take handles are
// run-with-webview callbacks (Shell::run_with_webview); hide_test_window is called by main-thread
// code between its own show and hide calls and takes the window's handles at once.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace vo::game {

// WebKit's preference that keeps page rendering updates near 60 per second.
inline constexpr std::string_view kPreferNear60Fps = "PreferPageRenderingUpdatesNear60FPSEnabled";

// Resets every content inset of the webview to 0 and turns its automatic inset adjustment off,
// where the platform offers those calls; the summary of what it found and did: "obscured insets
// 28 0 0 0 -> 0; auto insets off; top inset 0", "; top inset 0", "no inset API", "no webview".
std::string reset_content_insets(shell::Capabilities& caps, const shell::NativeHandles& h);

// The launcher window's insets reset; in test mode (`test`) the line "launcher window insets: {}".
void launcher_insets_tweak(shell::Capabilities& caps, const shell::NativeHandles& h, bool test);
// The game window's insets reset and the line "game window insets: {}".
void game_insets_tweak(shell::Capabilities& caps, const shell::NativeHandles& h);

// The outcome text of switching the 60 fps preference's feature flag off. Pure.
std::string fps_outcome_text(const shell::FeatureOutcome& outcome);
// Switches the 60 fps preference off and writes "game window: {}" with the outcome text.
void disable_60fps_cap(shell::Capabilities& caps, const shell::NativeHandles& h);

// Switches WebKit's window-occlusion detection off and writes "test window: occlusion detection
// {}" with "off", or "SPI missing" when the platform has none.
void disable_occlusion_detection(shell::Capabilities& caps, const shell::NativeHandles& h);

// The test-window treatment of the window `label`, in test mode (`test`) only (nothing otherwise):
// opacity 0, input passing through, out of the task bar and pager, lowered (each where the
// platform offers it, without a line), then the position (-20000, -20000) and the occlusion
// tweak queued on the window's webview. Every failure is ignored.
void hide_test_window(shell::Shell& shell, const std::string& label, bool test);

}  // namespace vo::game
