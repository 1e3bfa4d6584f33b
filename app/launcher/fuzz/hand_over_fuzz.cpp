// Feeds arbitrary bytes to the reader of what a second start hands over: it must refuse bad input
// with a text, never crash, and what it accepts must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/launcher/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto start = vo::decode_second_start(bytes);
  if (start ? vo::encode_second_start(*start) != bytes : start.error().empty()) __builtin_trap();
  return 0;
}
