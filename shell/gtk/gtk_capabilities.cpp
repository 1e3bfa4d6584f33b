/*
 * Carries out the capability calls with GTK and WebKitGTK. Calls that work on a window or page
 * first turn the handle into a widget with window_of or view_of, and report "not done" when it is
 * null; calls with no counterpart here return false or nullopt without looking at the handles. The
 * snapshot alone is asynchronous: snapshot_tiff starts it, on_snapshot receives the image and
 * tiff_of encodes it.
 */
#include "shell/gtk/gtk_capabilities.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace vo::shell {

namespace {

// Null stays null for the callers to test. Any other handle must point to a live widget, since it
// goes straight on to GTK.
GtkWidget* window_of(const NativeHandles& h) {
  return h.window ? GTK_WIDGET(h.window) : nullptr;
}

WebKitWebView* view_of(const NativeHandles& h) {
  return h.webview ? WEBKIT_WEB_VIEW(h.webview) : nullptr;
}

// The allocation comes from the last layout pass, so a size that was only just requested does not
// show yet.
Rect rect_of(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return {double(a.x), double(a.y), double(a.width), double(a.height)};
}

// The image as the bytes of a TIFF file, or nullopt when it cannot be encoded.
std::optional<std::string> tiff_of(cairo_surface_t* surface) {
  // The size getters below work on image surfaces only, so other kinds are turned down first.
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return std::nullopt;
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  if (width <= 0 || height <= 0) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
  if (!pixbuf) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "tiff", &error, nullptr);
  g_object_unref(pixbuf);
  std::optional<std::string> tiff;
  // The length is passed because TIFF data contains zero bytes, at which a plain C string would
  // end.
  if (saved) tiff.emplace(buffer, size);
  // g_free accepts null, so a failed save takes the same path.
  g_free(buffer);
  if (error) g_error_free(error);
  return tiff;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the heap copy made in snapshot_tiff, which is freed when this function returns.
  const std::unique_ptr<SnapshotDone> done(static_cast<SnapshotDone*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) g_error_free(error);
  // Stays empty when the snapshot or the encoding failed; `done` runs either way, so the caller
  // hears of the failure too.
  std::optional<std::string> tiff;
  if (surface) {
    tiff = tiff_of(surface);
    cairo_surface_destroy(surface);
  }
  (*done)(std::move(tiff));
}

}  // namespace

// Turns "FooEnabled" into "Foo". The bare word "Enabled" is kept, as cutting it would leave an
// empty identifier.
std::string gtk_feature_identifier(std::string_view key) {
  constexpr std::string_view kEnding = "Enabled";
  if (key.size() > kEnding.size() && key.ends_with(kEnding)) key.remove_suffix(kEnding.size());
  return std::string(key);
}

std::optional<Insets> GtkCapabilities::content_insets(const NativeHandles&) {
  return std::nullopt;
}

bool GtkCapabilities::set_content_insets(const NativeHandles&, Insets) {
  return false;
}

bool GtkCapabilities::set_automatic_inset_adjustment(const NativeHandles&, bool) {
  return false;
}

bool GtkCapabilities::set_top_content_inset(const NativeHandles&, double) {
  return false;
}

FeatureOutcome GtkCapabilities::set_feature_flag(const NativeHandles& h, std::string_view key,
                                                 bool enabled) {
  using S = FeatureOutcome::State;
  WebKitWebView* view = view_of(h);
  if (!view) return {S::no_webview, {}};
  // The settings belong to the view and are not released here. Views can share one settings
  // object, and then the flag changes for all of them.
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!settings) return {S::no_preferences, {}};
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  WebKitFeatureList* list = webkit_settings_get_all_features();
  if (!list) return {S::no_feature_list, {}};
  FeatureOutcome out{S::not_found, {}};
  const std::string wanted = gtk_feature_identifier(key);
  for (gsize i = 0, n = webkit_feature_list_get_length(list); i < n; ++i) {
    WebKitFeature* f = webkit_feature_list_get(list, i);
    const char* id = f ? webkit_feature_get_identifier(f) : nullptr;
    // The null test must come first: comparing a string with a null pointer is undefined.
    if (!id || wanted != id) continue;
    webkit_settings_set_feature_enabled(settings, f, enabled);
    // Read back instead of repeating `enabled`, so the outcome tells what the setting now is.
    out = {S::set, webkit_settings_get_feature_enabled(settings, f) != FALSE};
    // Leaves the loop, not the function, so that the list is still released below.
    break;
  }
  webkit_feature_list_unref(list);
  return out;
#else
  (void)key;
  (void)enabled;
  return {S::no_feature_list, {}};  // WebKitGTK lists its feature flags only since 2.42
#endif
}

bool GtkCapabilities::set_window_opacity(const NativeHandles& h, double opacity) {
  GtkWidget* w = window_of(h);
  if (!w) return false;
  // GTK clamps the value to 0 to 1. True means the call was made; on X11 the effect also needs a
  // compositor.
  gtk_widget_set_opacity(w, opacity);
  return true;
}

bool GtkCapabilities::set_click_through(const NativeHandles& h, bool on) {
  GtkWidget* w = window_of(h);
  if (!w) return false;
  if (on) {
    // An empty region takes no input anywhere, so clicks pass through. A null region, as below,
    // removes the shape and the whole window takes input again.
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(w, none);
    cairo_region_destroy(none);
  } else {
    gtk_widget_input_shape_combine_region(w, nullptr);
  }
  return true;
}

bool GtkCapabilities::set_skip_window_cycling(const NativeHandles& h, bool on) {
  GtkWidget* w = window_of(h);
  if (!w) return false;
  // Both are hints, which a window manager is free to ignore.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), on);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w), on);
  return true;
}

bool GtkCapabilities::lower_window(const NativeHandles& h) {
  GtkWidget* w = window_of(h);
  if (!w) return false;
  // The GdkWindow exists only once the widget is realized. Realizing does not show the window, and
  // does nothing if it was done before.
  gtk_widget_realize(w);
  GdkWindow* g = gtk_widget_get_window(w);
  if (!g) return false;
  gdk_window_lower(g);
  return true;
}

bool GtkCapabilities::set_occlusion_detection(const NativeHandles&, bool) {
  // Nothing to switch off: WebKitGTK on X11 hides a page only when its window is unmapped (see
  // the header); a test window stays mapped and keeps rendering.
  return false;
}

bool GtkCapabilities::set_zoom(const NativeHandles& h, double factor) {
  WebKitWebView* view = view_of(h);
  if (!view) return false;
  // A factor of 1 is normal size and 1.5 is 150 %; page_zoom reads the same level back.
  webkit_web_view_set_zoom_level(view, factor);
  return true;
}

std::optional<double> GtkCapabilities::page_zoom(const NativeHandles& h) {
  WebKitWebView* view = view_of(h);
  if (!view) return std::nullopt;
  return webkit_web_view_get_zoom_level(view);
}

std::optional<double> GtkCapabilities::magnification(const NativeHandles&) {
  return std::nullopt;
}

std::optional<Rect> GtkCapabilities::frame(const NativeHandles& h) {
  WebKitWebView* view = view_of(h);
  if (!view) return std::nullopt;
  return rect_of(GTK_WIDGET(view));
}

std::optional<Rect> GtkCapabilities::parent_frame(const NativeHandles& h) {
  WebKitWebView* view = view_of(h);
  // A missing view and a view that is not in a container both end as nullopt.
  GtkWidget* parent = view ? gtk_widget_get_parent(GTK_WIDGET(view)) : nullptr;
  if (!parent) return std::nullopt;
  return rect_of(parent);
}

bool GtkCapabilities::snapshot_tiff(const NativeHandles& h, SnapshotDone done) {
  WebKitWebView* view = view_of(h);
  // Here `done` is dropped without being called, so the caller must take false as the final
  // answer.
  if (!view) return false;
  // The task holds the view until it finishes, so the callback runs even when the window closes
  // meanwhile (then without an image).
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, &on_snapshot, new SnapshotDone(std::move(done)));
  // Says only that the snapshot was started; whether there is an image is known when `done` runs.
  return true;
}

bool GtkCapabilities::set_accessory_activation_policy() {
  return false;
}

}  // namespace vo::shell
