/*
 * Adjusts native windows and webviews through the capability layer and turns the answers into log
 * text. The two inset tweaks share one reset and differ in when they log. The test-window
 * treatment acts on the window at once and leaves the occlusion change to a callback on its
 * webview. No state is kept here.
 */
#include "app/game/webview_tweaks.h"

#include "base/log.h"
#include "base/text.h"

namespace vo::game {

namespace {

// Far enough off every screen that no part of a window shows.
constexpr shell::Point kOffScreen{-20000, -20000};

}  // namespace

// Each step that succeeds appends its own text, separator included, so a summary can begin with ";
// " when the insets could not be read.
std::string reset_content_insets(shell::Capabilities& caps, const shell::NativeHandles& h) {
  if (h.webview == nullptr) return "no webview";
  std::string summary;
  if (const auto insets = caps.content_insets(h)) {
    summary = vo::format("obscured insets {} {} {} {}", shortest_decimal(insets->top),
                         shortest_decimal(insets->left), shortest_decimal(insets->bottom),
                         shortest_decimal(insets->right));
    // A NaN is not zero either: it is reset too.
    const bool any =
        !(insets->top == 0 && insets->left == 0 && insets->bottom == 0 && insets->right == 0);
    // Insets that are already zero cause no set call, and " -> 0" is added only when the call
    // reports success.
    if (any && caps.set_content_insets(h, shell::Insets{})) summary += " -> 0";
  }
  if (caps.set_automatic_inset_adjustment(h, false)) summary += "; auto insets off";
  if (caps.set_top_content_inset(h, 0.0)) {
    summary += "; top inset 0";
  } else if (summary.empty()) {
    // Reached only when reading the insets, the automatic adjustment and the top inset all gave
    // nothing.
    summary = "no inset API";
  }
  return summary;
}

// The reset is done in either mode; `test` decides only whether the line is written.
void launcher_insets_tweak(shell::Capabilities& caps, const shell::NativeHandles& h, bool test) {
  const std::string summary = reset_content_insets(caps, h);
  if (test) log_line(vo::format("launcher window insets: {}", summary));
}

void game_insets_tweak(shell::Capabilities& caps, const shell::NativeHandles& h) {
  log_line(vo::format("game window insets: {}", reset_content_insets(caps, h)));
}

std::string fps_outcome_text(const shell::FeatureOutcome& outcome) {
  using S = shell::FeatureOutcome::State;
  switch (outcome.state) {
    case S::no_webview:
      return "no webview";
    case S::no_preferences:
      return "no preferences";
    case S::no_feature_list:
      return "no feature list";
    case S::not_found:
      return "60 fps feature flag not found (left as is)";
    case S::set:
      // `read_back` has three cases: empty when the flag could not be read again, false when it is
      // off as asked, true when it stayed on.
      if (!outcome.read_back) return "60 fps preference off (feature flag)";
      return *outcome.read_back ? "60 fps feature flag still on (ignored)"
                                : "60 fps preference off (feature flag, read back)";
  }
  // Covers a state value outside the enumerators, so that the function returns a text on every
  // path.
  return "60 fps feature flag not found (left as is)";
}

void disable_60fps_cap(shell::Capabilities& caps, const shell::NativeHandles& h) {
  const shell::FeatureOutcome outcome = caps.set_feature_flag(h, kPreferNear60Fps, false);
  log_line(vo::format("game window: {}", fps_outcome_text(outcome)));
}

void disable_occlusion_detection(shell::Capabilities& caps, const shell::NativeHandles& h) {
  const bool off = caps.set_occlusion_detection(h, false);
  log_line(vo::format("test window: occlusion detection {}", off ? "off" : "SPI missing"));
}

void hide_test_window(shell::Shell& shell, const std::string& label, bool test) {
  if (!test) return;
  shell::Capabilities& caps = shell.capabilities();
  // Without handles the native steps are skipped, but the move and the queued tweak are still
  // requested.
  if (const auto h = shell.native_handles(label)) {
    (void)caps.set_window_opacity(*h, 0.0);
    (void)caps.set_click_through(*h, true);
    (void)caps.set_skip_window_cycling(*h, true);
    (void)caps.lower_window(*h);
  }
  (void)shell.set_position(label, kOffScreen);
  (void)shell.run_with_webview(label, [&shell](const shell::NativeHandles& h) {
    // May run after hide_test_window has returned; it holds the shell by reference, so the shell
    // has to outlive the queued callback.
    disable_occlusion_detection(shell.capabilities(), h);
  });
}

}  // namespace vo::game
