/*
 * Checks a window description and returns the first problem found; the label is tested first
 * because the later messages name the window by it.
 */
#include "shell/window.h"

#include <cmath>

#include "shell/permissions.h"

namespace vo::shell {

namespace {

// NaN and the infinities fail isfinite; zero, negative values and 1e6 itself are refused too.
bool usable(double v) {
  return std::isfinite(v) && v > 0 && v < 1e6;
}

}  // namespace

Status check_window_options(const WindowOptions& o) {
  if (o.label.empty()) return fail("window: the label is empty");
  if (o.url.find(':') == std::string::npos) {
    return fail("window " + o.label + ": not an absolute address: " + o.url);
  }
  if (!usable(o.inner_size.width) || !usable(o.inner_size.height)) {
    return fail("window " + o.label + ": unusable inner size");
  }
  if (o.min_inner_size) {
    if (!usable(o.min_inner_size->width) || !usable(o.min_inner_size->height)) {
      return fail("window " + o.label + ": unusable minimum inner size");
    }
  }
  return {};
}

}  // namespace vo::shell
