// Feeds arbitrary bytes to the strict document readers: the manifest, the version document, and a
// generic walk of any JSON value. The readers must refuse bad input with a text, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "vopack/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vo::vopack::read_top(text);
  (void)vo::vopack::read_latest(text);
  vo::json::Reader r(text);
  if (r.skip_value()) (void)r.finish();
  if (r.failed() && r.error().empty()) __builtin_trap();
  return 0;
}
