// Opaque native handles of one window, handed to run-with-webview callbacks (Shell::
// run_with_webview) on the main thread. Only the backend that made them and its capability layer
// (capabilities.h) know what they point to: on GTK `window` is a GtkWindow* and `webview` a
// WebKitWebView*. They are valid only during the callback.
#pragma once

#include <string>

namespace vo::shell {

struct NativeHandles {
  std::string label;
  void* window = nullptr;
  void* webview = nullptr;
};

}  // namespace vo::shell
