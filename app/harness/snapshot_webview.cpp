/*
 * Logs a webview's zoom and geometry, then asks for its image, which arrives through a callback
 * and goes to write_snapshot_tiff. A value the capability layer does not give is replaced by a
 * fallback, so both lines are still written.
 */
#include "app/harness/snapshot_webview.h"

#include <fstream>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace vo::harness {

namespace {

// A number with at least one fractional digit.
std::string with_fraction(double value) {
  std::string text = shortest_decimal(value);
  // Only signs and digits means a whole number: 900 becomes 900.0, while 0.5 has its point and
  // stays.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string rect_text(const shell::Rect& r) {
  return vo::format(
      "CGRect { origin: CGPoint { x: {}, y: {} }, size: CGSize { width: {}, height: {} } }",
      with_fraction(r.x), with_fraction(r.y), with_fraction(r.width), with_fraction(r.height));
}

void snapshot_webview(shell::Capabilities& caps, const shell::NativeHandles& h, std::string path) {
  if (!h.webview) return;
  const std::string label = escape_line_text(h.label);
  log_line(vo::format("webview {}: pageZoom {} magnification {}", label,
                      shortest_decimal(caps.page_zoom(h).value_or(1)),
                      shortest_decimal(caps.magnification(h).value_or(1))));
  // Kept in a variable because it also stands in for a missing parent frame.
  const shell::Rect frame = caps.frame(h).value_or(shell::Rect{});
  log_line(vo::format("webview {}: frame {} superview {}", label, rect_text(frame),
                      rect_text(caps.parent_frame(h).value_or(frame))));
  (void)caps.snapshot_tiff(h, [path = std::move(path)](std::optional<std::string> tiff) {
    write_snapshot_tiff(path, tiff);
  });
}

void write_snapshot_tiff(const std::string& path, const std::optional<std::string>& tiff) {
  if (!tiff) return;
  // Opening truncates the file, so the check for an image comes first; otherwise an older snapshot
  // would be emptied.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(tiff->data(), static_cast<std::streamsize>(tiff->size()));
}

}  // namespace vo::harness
