// The capability layer: the native window and webview adjustments that the shell's own window
// operations do not cover (on macOS AppKit and WebKit calls, several of them private).
//
// Each call mirrors one native call and first reports whether the platform offers it at all,
// the way the macOS code asks respondsToSelector: before each call. A backend without an analogue
// answers "not offered" (false or nullopt) and changes nothing; the caller turns what was found
// into its own log text. So the tweak code is written once, against this interface, and can be
// tested with a fake (shell/fake/fake_capabilities.h).
//
// Every call runs on the main thread with handles from Shell::run_with_webview, valid only during
// that callback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/native.h"

namespace vo::shell {

struct Insets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
};

// A rectangle in logical pixels: a webview's frame in its parent, or the parent's own.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A snapshot's result: the image as the bytes of a TIFF file, or nothing when the platform gave
// no image or it could not be encoded.
using SnapshotDone = std::function<void(std::optional<std::string> tiff)>;

// What setting a webview feature flag found and did.
struct FeatureOutcome {
  enum class State {
    no_webview,       // the handles carry no webview
    no_preferences,   // the webview has no preferences object to set flags on
    no_feature_list,  // the platform has no list of feature flags
    not_found,        // the list holds no flag with that identifier
    set,              // the flag was set; see read_back
  };
  State state = State::no_webview;
  std::optional<bool> read_back;  // the flag read after setting it, where it can be read
};

class Capabilities {
 public:
  virtual ~Capabilities() = default;

  // A short name of the backend, for log lines ("gtk", "fake").
  virtual std::string_view backend() const = 0;

  // -- content insets (macOS WKWebView; no GTK analogue) --
  // The webview's obscured content insets, or nullopt when it has none to read.
  virtual std::optional<Insets> content_insets(const NativeHandles& h) = 0;
  // Each returns whether the platform offered the call (and then made it).
  virtual bool set_content_insets(const NativeHandles& h, Insets insets) = 0;
  virtual bool set_automatic_inset_adjustment(const NativeHandles& h, bool on) = 0;
  virtual bool set_top_content_inset(const NativeHandles& h, double inset) = 0;

  // -- webview feature flags (WebKit's feature list; WebKitGTK offers it since 2.42) --
  // Looks up the flag of WebKit's preference `key` (e.g.
  // "PreferPageRenderingUpdatesNear60FPSEnabled") in the platform's feature list, under the name
  // the platform lists it by, sets it and reads it back.
  virtual FeatureOutcome set_feature_flag(const NativeHandles& h, std::string_view key,
                                          bool enabled) = 0;

  // -- the window (test windows) --
  // Opacity 0..1; GTK honours it only under a compositing window manager.
  virtual bool set_window_opacity(const NativeHandles& h, double opacity) = 0;
  // Mouse events pass through the window (GTK: an empty input shape).
  virtual bool set_click_through(const NativeHandles& h, bool on) = 0;
  // Keep the window out of the task bar, the pager and window cycling.
  virtual bool set_skip_window_cycling(const NativeHandles& h, bool on) = 0;
  // Put the window behind all others.
  virtual bool lower_window(const NativeHandles& h) = 0;
  // WebKit's window-occlusion detection (macOS SPI; WebKitGTK has none, gtk_capabilities.h).
  virtual bool set_occlusion_detection(const NativeHandles& h, bool on) = 0;
  // Page zoom factor (1 = 100 %).
  virtual bool set_zoom(const NativeHandles& h, double factor) = 0;

  // -- the webview's geometry and snapshots (the test harness) --
  // The page zoom factor (macOS pageZoom; GTK: the zoom level), or nullopt without a webview.
  virtual std::optional<double> page_zoom(const NativeHandles& h) = 0;
  // The magnification (macOS; WebKitGTK has none: nullopt).
  virtual std::optional<double> magnification(const NativeHandles& h) = 0;
  // The webview's frame in its parent's coordinates (GTK: its allocation), or nullopt without a
  // webview.
  virtual std::optional<Rect> frame(const NativeHandles& h) = 0;
  // The frame of the webview's parent (macOS: its superview; GTK: the parent widget's
  // allocation), or nullopt when it has none.
  virtual std::optional<Rect> parent_frame(const NativeHandles& h) = 0;
  // Requests a snapshot of the webview's visible region; `done` runs later on the main thread,
  // exactly once, with the image as TIFF. False when the platform cannot take one (no webview):
  // `done` is then dropped unrun.
  virtual bool snapshot_tiff(const NativeHandles& h, SnapshotDone done) = 0;

  // -- the application --
  // No Dock icon and no menu bar (macOS "accessory" policy; no Linux analogue). Any thread.
  virtual bool set_accessory_activation_policy() = 0;
};

}  // namespace vo::shell
