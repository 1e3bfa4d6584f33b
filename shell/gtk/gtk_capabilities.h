// GtkCapabilities: the capability layer (shell/capabilities.h) on GTK 3 + WebKitGTK 4.1.
//
// GTK analogues: opacity (gtk_widget_set_opacity; visible only under a compositing window
// manager), click-through (an empty input shape), out of task bar and pager, lower, zoom level,
// and WebKit's feature flags (webkit_settings_get_all_features). Content insets, occlusion
// detection and the activation policy have no analogue and report "not offered". Main thread
// only, with handles from GtkShell::run_with_webview.
#pragma once

#include "shell/capabilities.h"

namespace vo::shell {

class GtkCapabilities : public Capabilities {
 public:
  std::string_view backend() const override { return "gtk"; }
  std::optional<Insets> content_insets(const NativeHandles& h) override;
  bool set_content_insets(const NativeHandles& h, Insets insets) override;
  bool set_automatic_inset_adjustment(const NativeHandles& h, bool on) override;
  bool set_top_content_inset(const NativeHandles& h, double inset) override;
  FeatureOutcome set_feature_flag(const NativeHandles& h, std::string_view identifier,
                                  bool enabled) override;
  bool set_window_opacity(const NativeHandles& h, double opacity) override;
  bool set_click_through(const NativeHandles& h, bool on) override;
  bool set_skip_window_cycling(const NativeHandles& h, bool on) override;
  bool lower_window(const NativeHandles& h) override;
  bool set_occlusion_detection(const NativeHandles& h, bool on) override;
  bool set_zoom(const NativeHandles& h, double factor) override;
  bool set_accessory_activation_policy() override;
};

}  // namespace vo::shell
