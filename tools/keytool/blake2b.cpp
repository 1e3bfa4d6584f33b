/*
 * Computes unkeyed BLAKE2b digests of 1 to 64 bytes. update() gathers input in a block buffer,
 * compress() folds each full block into the chained state, and finish() pads and folds the last
 * one. The byte counter and the buffer's fill level carry over between calls, so input may arrive
 * in pieces of any size.
 */
#include "blake2b.h"

#include <cstring>
#include <stdexcept>

namespace keytool {

namespace {

constexpr std::uint64_t kIv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                  0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                  0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// The last two rows repeat the first two, because BLAKE2b runs twelve rounds over ten message
// orders.
constexpr std::uint8_t kSigma[12][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                         {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                         {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                         {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                         {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                         {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                         {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                         {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                         {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                         {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
                                         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                         {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// n must be 1 to 63, as a shift by 64 is undefined.
std::uint64_t rotr(std::uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}

// Starts at the highest byte, so the result does not depend on the host's byte order.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 63);
}

}  // namespace

Blake2b::Blake2b(size_t out_len) : out_len_(out_len) {
  if (out_len < 1 || out_len > 64) throw std::invalid_argument("blake2b: output length");
  std::memcpy(h_, kIv, sizeof h_);
  // With the length in the state, a 32-byte digest is not a prefix of a 64-byte one.
  h_[0] ^= 0x01010000 ^ out_len;  // parameter block: fan-out 1, depth 1, no key
  counter_[0] = counter_[1] = 0;
}

void Blake2b::compress(bool last) {
  // Adds only the bytes really held, so the final block's zero padding is not counted. A sum
  // smaller than its addend has wrapped, which carries into the high word.
  counter_[0] += filled_;
  if (counter_[0] < filled_) ++counter_[1];
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le64(block_ + 8 * i);
  std::uint64_t v[16];
  for (int i = 0; i < 8; ++i) v[i] = h_[i], v[i + 8] = kIv[i];
  v[12] ^= counter_[0];
  v[13] ^= counter_[1];
  if (last) v[14] = ~v[14];
  for (const auto& s : kSigma) {
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  filled_ = 0;
}

void Blake2b::update(std::span<const std::uint8_t> data) {
  for (std::uint8_t byte : data) {
    // The last block is compressed only in finish(), with the final flag, so a full block waits
    // here until more input shows it is not the last.
    if (filled_ == sizeof block_) compress(false);
    block_[filled_++] = byte;
  }
}

std::vector<std::uint8_t> Blake2b::finish() {
  // Clears what an earlier block left behind the last bytes. Empty input hashes one zero block
  // with a count of 0. The state changes here, so an object yields one digest.
  std::memset(block_ + filled_, 0, sizeof block_ - filled_);
  compress(true);
  std::vector<std::uint8_t> out(out_len_);
  // Writes the words lowest byte first: byte 9 is h_[1] >> 8.
  for (size_t i = 0; i < out_len_; ++i)
    out[i] = static_cast<std::uint8_t>(h_[i / 8] >> (8 * (i % 8)));
  return out;
}

std::vector<std::uint8_t> blake2b(size_t out_len, std::span<const std::uint8_t> data) {
  Blake2b state(out_len);
  state.update(data);
  return state.finish();
}

}  // namespace keytool
