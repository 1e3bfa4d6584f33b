// BLAKE2b (RFC 7693) with any output length from 1 to 64 bytes, unkeyed.
//
// The key tool needs BLAKE2b-256 for the checksum in minisign secret-key files, and OpenSSL 3.0
// offers BLAKE2b only with a 64-byte output. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace keytool {

// Incremental BLAKE2b of `out_len` (1..64) bytes.
class Blake2b {
 public:
  explicit Blake2b(size_t out_len);
  void update(std::span<const std::uint8_t> data);
  std::vector<std::uint8_t> finish();

 private:
  void compress(bool last);

  std::uint64_t h_[8];        // chain value
  std::uint64_t counter_[2];  // bytes compressed so far, 128-bit
  std::uint8_t block_[128];   // the block being filled
  size_t filled_ = 0;         // bytes of block_ in use
  const size_t out_len_;
};

// BLAKE2b of `data` with an `out_len`-byte output, in one call.
std::vector<std::uint8_t> blake2b(size_t out_len, std::span<const std::uint8_t> data);

}  // namespace keytool
