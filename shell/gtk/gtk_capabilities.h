// GtkCapabilities: the capability layer (shell/capabilities.h) on GTK 3 + WebKitGTK 4.1.
//
// GTK analogues: opacity (gtk_widget_set_opacity; visible only under a compositing window
// manager), click-through (an empty input shape), out of task bar and pager, lower, zoom level,
// the webview's allocation and its parent's, snapshots of the visible region
// (webkit_web_view_get_snapshot, encoded as TIFF by gdk-pixbuf) and WebKit's feature flags
// (webkit_settings_get_all_features, WebKitGTK 2.42 and later; older versions report no feature
// list). Content insets, magnification and the activation policy have no analogue and report "not
// offered". So does occlusion detection: WebKitGTK has none to switch off. Measured with 2.50 under
// X11, a page whose window is mapped gets its animation frames and stays "visible" off-screen,
// fully transparent, lowered below or covered by another window and after an iconified window-state
// event; only a page whose window is unmapped (hidden) is throttled, and a test window is shown.
// Main thread only, with handles from the shell (run_with_webview, native_handles).
#pragma once

#include <string>
#include <string_view>

#include "shell/capabilities.h"

namespace vo::shell {

// The identifier under which WebKitGTK lists the WebKit preference `key`: the key without its
// "Enabled" ending ("PreferPageRenderingUpdatesNear60FPSEnabled" is listed as
// "PreferPageRenderingUpdatesNear60FPS"). Pure.
std::string gtk_feature_identifier(std::string_view key);

class GtkCapabilities : public Capabilities {
 public:
  std::string_view backend() const override { return "gtk"; }
  std::optional<Insets> content_insets(const NativeHandles& h) override;
  bool set_content_insets(const NativeHandles& h, Insets insets) override;
  bool set_automatic_inset_adjustment(const NativeHandles& h, bool on) override;
  bool set_top_content_inset(const NativeHandles& h, double inset) override;
  FeatureOutcome set_feature_flag(const NativeHandles& h, std::string_view key,
                                  bool enabled) override;
  bool set_window_opacity(const NativeHandles& h, double opacity) override;
  bool set_click_through(const NativeHandles& h, bool on) override;
  bool set_skip_window_cycling(const NativeHandles& h, bool on) override;
  bool lower_window(const NativeHandles& h) override;
  bool set_occlusion_detection(const NativeHandles& h, bool on) override;
  bool set_zoom(const NativeHandles& h, double factor) override;
  std::optional<double> page_zoom(const NativeHandles& h) override;
  std::optional<double> magnification(const NativeHandles& h) override;
  std::optional<Rect> frame(const NativeHandles& h) override;
  std::optional<Rect> parent_frame(const NativeHandles& h) override;
  bool snapshot_tiff(const NativeHandles& h, SnapshotDone done) override;
  bool set_accessory_activation_policy() override;
};

}  // namespace vo::shell
