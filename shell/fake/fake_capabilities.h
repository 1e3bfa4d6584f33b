// FakeCapabilities: the capability layer in memory, for tests of the code that calls it. Each
// native call is offered or not as `offers` says; every call is recorded as one line of text
// ("set_zoom main 1.5"), offered or not. Not thread-safe: use it from one thread, as the shell
// uses capabilities only on the main thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/capabilities.h"

namespace vo::shell {

class FakeCapabilities : public Capabilities {
 public:
  struct Offers {
    std::optional<Insets> content_insets;  // what content_insets() reads; nullopt: not offered
    bool set_content_insets = false;
    bool automatic_inset_adjustment = false;
    bool top_content_inset = false;
    bool preferences = true;
    bool feature_list = false;
    std::map<std::string, bool> features;  // identifier -> current value
    bool feature_setter_ignored = false;   // the flag reads back unchanged after setting
    bool window_opacity = false;
    bool click_through = false;
    bool skip_window_cycling = false;
    bool lower_window = false;
    bool occlusion_detection = false;
    bool zoom = false;
    bool accessory_policy = false;
    std::optional<double> page_zoom = 1;
    std::optional<double> magnification;
    std::optional<Rect> frame = Rect{0, 0, 900, 560};
    std::optional<Rect> parent_frame = Rect{0, 0, 900, 560};
    // What a snapshot gives: the TIFF bytes or nothing; `done` runs at once.
    std::optional<std::string> snapshot_tiff = std::string("fake tiff");
  };

  Offers offers;
  std::vector<std::string> calls;

  std::string_view backend() const override { return "fake"; }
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
  std::optional<double> page_zoom(const NativeHandles& h) override;
  std::optional<double> magnification(const NativeHandles& h) override;
  std::optional<Rect> frame(const NativeHandles& h) override;
  std::optional<Rect> parent_frame(const NativeHandles& h) override;
  // Without a webview in the handles: false, `done` dropped.
  bool snapshot_tiff(const NativeHandles& h, SnapshotDone done) override;
  bool set_accessory_activation_policy() override;
};

}  // namespace vo::shell
