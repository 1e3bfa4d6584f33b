// Feeds arbitrary bytes to the update document reader and to the version parser: both must refuse
// bad input with a text, never crash, and whatever the reader accepts must hold well-formed values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/update/dotted_version.h"
#include "app/update/update_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = vo::update::read_update_document(text);
  if (document) {
    if (!vo::update::parse_version(document->version) || document->sha256.size() != 64 ||
        document->size == 0 || document->size > vo::update::kMaxLauncherSize) {
      __builtin_trap();
    }
  } else if (document.error().empty()) {
    __builtin_trap();
  }
  auto version = vo::update::parse_version(text);
  if (!version && version.error().empty()) __builtin_trap();
  return 0;
}
