// The snapshot of one window's webview (the snapshot runner's callback, snapshots.h): two lines
// on standard error with the webview's zoom and geometry, then the snapshot of its visible region
// requested from the shell's capability layer and written as a TIFF file when it comes.
//
//   webview {label}: pageZoom {zoom} magnification {magnification}
//   webview {label}: frame {rect} superview {rect}
//
// On GTK the zoom is the webview's zoom level and the magnification 1 (WebKitGTK has none); the
// frame is the webview's allocation in its window, the superview's the allocation of its parent
// (the webview's own frame again when it has none). Each rectangle is written as
//   CGRect { origin: CGPoint { x: 0.0, y: 0.0 }, size: CGSize { width: 900.0, height: 560.0 } }
// the form the test logs of every platform share.
//
// Threads: snapshot_webview and write_snapshot_tiff run on the main thread (snapshot_webview as a
// run-with-webview callback, write_snapshot_tiff when the snapshot is done); rect_text is pure.
#pragma once

#include <optional>
#include <string>

#include "shell/capabilities.h"

namespace vo::harness {

// A rectangle as the geometry line writes it; each number in the shortest decimal form that
// reads back, with at least one fractional digit ("900.0", "0.5"). Pure.
std::string rect_text(const shell::Rect& rect);

// Writes the two lines for the webview of `h` and requests its snapshot, which write_snapshot_tiff
// writes to `path`. Handles without a webview: nothing.
void snapshot_webview(shell::Capabilities& caps, const shell::NativeHandles& h, std::string path);

// Writes `tiff` to `path` whole (created or truncated). Without an image, or when the write
// fails, nothing happens and nothing is written to the log.
void write_snapshot_tiff(const std::string& path, const std::optional<std::string>& tiff);

}  // namespace vo::harness
