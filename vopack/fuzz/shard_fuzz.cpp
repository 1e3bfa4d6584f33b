// libFuzzer target for shard_decode, the reader of shard index files from disk or the network.
//
// Each input is tried two ways: as the raw bytes of a shard file (the gzip layer, with an id the
// content will not match), and as a shard text that is compressed here and named by its true id,
// so that the JSON layer and the entry reader see every input. Both must end in entries or a
// "shard <id>: ..." text, never in a crash; a text with its true id never fails as a mismatch.
#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "vopack/crypto.h"
#include "vopack/shard.h"

namespace {

std::string gzip(std::string_view text) {
  static libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  std::string out(libdeflate_gzip_compress_bound(compressor, text.size()), '\0');
  out.resize(
      libdeflate_gzip_compress(compressor, text.data(), text.size(), out.data(), out.size()));
  return out;
}

void expect_failure_text(const vo::Result<std::vector<vo::vopack::FileEntry>>& r,
                         std::string_view id) {
  if (r.ok()) return;
  const std::string prefix = "shard " + std::string(id) + ": ";
  if (r.error().compare(0, prefix.size(), prefix) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string_view fixed_id = "00000000000000000000000000000000";
  expect_failure_text(vo::vopack::shard_decode(fixed_id, bytes), fixed_id);

  const std::string id =
      vo::hex_digits(vo::vopack::crypto::sha256(vo::vopack::crypto::as_bytes(bytes))).substr(0, 32);
  const auto decoded = vo::vopack::shard_decode(id, gzip(bytes));
  expect_failure_text(decoded, id);
  if (!decoded.ok() && decoded.error() == "shard " + id + ": hash mismatch") __builtin_trap();
  return 0;
}
