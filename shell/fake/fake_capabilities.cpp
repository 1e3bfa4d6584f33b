#include "shell/fake/fake_capabilities.h"

#include <sstream>

namespace vo::shell {

namespace {

template <class... A>
std::string line(const A&... parts) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << parts, first = false), ...);
  return out.str();
}

}  // namespace

std::optional<Insets> FakeCapabilities::content_insets(const NativeHandles& h) {
  calls.push_back(line("content_insets", h.label));
  return offers.content_insets;
}

bool FakeCapabilities::set_content_insets(const NativeHandles& h, Insets i) {
  calls.push_back(line("set_content_insets", h.label, i.top, i.left, i.bottom, i.right));
  if (!offers.set_content_insets) return false;
  if (offers.content_insets) offers.content_insets = i;
  return true;
}

bool FakeCapabilities::set_automatic_inset_adjustment(const NativeHandles& h, bool on) {
  calls.push_back(line("set_automatic_inset_adjustment", h.label, on));
  return offers.automatic_inset_adjustment;
}

bool FakeCapabilities::set_top_content_inset(const NativeHandles& h, double inset) {
  calls.push_back(line("set_top_content_inset", h.label, inset));
  return offers.top_content_inset;
}

FeatureOutcome FakeCapabilities::set_feature_flag(const NativeHandles& h,
                                                  std::string_view identifier, bool enabled) {
  calls.push_back(line("set_feature_flag", h.label, identifier, enabled));
  using S = FeatureOutcome::State;
  if (!h.webview) return {S::no_webview, {}};
  if (!offers.preferences) return {S::no_preferences, {}};
  if (!offers.feature_list) return {S::no_feature_list, {}};
  auto it = offers.features.find(std::string(identifier));
  if (it == offers.features.end()) return {S::not_found, {}};
  if (!offers.feature_setter_ignored) it->second = enabled;
  return {S::set, it->second};
}

bool FakeCapabilities::set_window_opacity(const NativeHandles& h, double opacity) {
  calls.push_back(line("set_window_opacity", h.label, opacity));
  return offers.window_opacity;
}

bool FakeCapabilities::set_click_through(const NativeHandles& h, bool on) {
  calls.push_back(line("set_click_through", h.label, on));
  return offers.click_through;
}

bool FakeCapabilities::set_skip_window_cycling(const NativeHandles& h, bool on) {
  calls.push_back(line("set_skip_window_cycling", h.label, on));
  return offers.skip_window_cycling;
}

bool FakeCapabilities::lower_window(const NativeHandles& h) {
  calls.push_back(line("lower_window", h.label));
  return offers.lower_window;
}

bool FakeCapabilities::set_occlusion_detection(const NativeHandles& h, bool on) {
  calls.push_back(line("set_occlusion_detection", h.label, on));
  return offers.occlusion_detection;
}

bool FakeCapabilities::set_zoom(const NativeHandles& h, double factor) {
  calls.push_back(line("set_zoom", h.label, factor));
  return offers.zoom;
}

std::optional<double> FakeCapabilities::page_zoom(const NativeHandles& h) {
  calls.push_back(line("page_zoom", h.label));
  return offers.page_zoom;
}

std::optional<double> FakeCapabilities::magnification(const NativeHandles& h) {
  calls.push_back(line("magnification", h.label));
  return offers.magnification;
}

std::optional<Rect> FakeCapabilities::frame(const NativeHandles& h) {
  calls.push_back(line("frame", h.label));
  return offers.frame;
}

std::optional<Rect> FakeCapabilities::parent_frame(const NativeHandles& h) {
  calls.push_back(line("parent_frame", h.label));
  return offers.parent_frame;
}

bool FakeCapabilities::snapshot_tiff(const NativeHandles& h, SnapshotDone done) {
  calls.push_back(line("snapshot_tiff", h.label));
  if (!h.webview) return false;
  done(offers.snapshot_tiff);
  return true;
}

bool FakeCapabilities::set_accessory_activation_policy() {
  calls.push_back("set_accessory_activation_policy");
  return offers.accessory_policy;
}

}  // namespace vo::shell
