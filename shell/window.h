// Window descriptions and window events of the shell (shell.h). Plain values, no thread affinity.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vo::shell {

// A position on the screen in logical pixels (GDK's units; the same as physical ones at scale 1).
struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

enum class WindowEvent {
  destroyed,  // the window is gone; its label is free again
};

// Runs on the main thread. When it runs for `destroyed`, the window no longer appears in
// Shell::windows().
using WindowEventHandler = std::function<void(WindowEvent)>;

// Everything a window is built with. A window is addressed by its label from then on.
struct WindowOptions {
  std::string label;
  std::string url;  // the page; for the application's own pages an address on its own scheme
  std::string title;
  Size inner_size{800, 600};  // size of the page area, logical pixels
  std::optional<Size> min_inner_size;
  bool resizable = true;
  bool centered = false;          // ignored when `position` is given
  std::optional<Point> position;  // top-left corner of the window
  bool visible = true;
  bool focused = true;  // window and webview take the focus when shown
  // Scripts run in the window's main frame at the start of every page load, before the page's
  // own scripts, in this order (after the shell's own page interface, where the window has one).
  std::vector<std::string> init_scripts;
  // The window's event handler from the moment the window exists, so that no event can come
  // before it (a window closed at once included); Shell::set_window_event_handler replaces it.
  WindowEventHandler on_event;
};

// Why `options` cannot be built, or success: the label must be non-empty, the URL absolute, the
// sizes finite and positive. Every backend checks this before it builds anything.
Status check_window_options(const WindowOptions& options);

}  // namespace vo::shell
