// The cryptographic primitives the pack library needs, on OpenSSL 3 (EVP).
//
// Only this header and crypto.cpp know OpenSSL; everything else in the code base uses these
// functions. Every function is reentrant and may be called from any thread at once. SHA-256 and
// ChaCha20, the per-record work of reads and verification, fetch their algorithms once per process
// and reuse one context per thread, so calls on many threads share no lock and no counter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vo::vopack::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;
using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// SHA-256 of `data` in one call.
Sha256Digest sha256(Bytes data);

// Incremental SHA-256, for streaming a file through a fixed buffer. Not copyable; one object is
// used by one thread at a time. Construction takes the thread's spare context when it has one
// (several objects may live at once; the others get contexts of their own).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(Bytes data);
  Sha256Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX*, owned
};

// BLAKE2b with a 64-byte output (minisign's prehash).
Blake2b512Digest blake2b512(Bytes data);

// Ed25519 verification of `signature` (64 bytes) over `message` with `public_key` (32 bytes).
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t, 64> signature, Bytes message);

// HKDF-SHA256 (RFC 5869) with a 32-byte output.
std::array<std::uint8_t, 32> hkdf_sha256_32(Bytes salt, Bytes input_key_material, Bytes info);

// ChaCha20 (RFC 8439) with a 32-byte key, the given 12-byte nonce and initial 32-bit block counter:
// XORs `data` in place with the key stream from the start of block `counter`. The caller keeps the
// counter from wrapping within one call.
void chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                  std::uint32_t counter, std::span<std::uint8_t> data);

// The same from byte `skip` (below 64) of block `counter` on: one cipher set-up whatever the
// alignment.
void chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                  std::uint32_t counter, std::size_t skip, std::span<std::uint8_t> data);

// Fills `out` from the system's cryptographic random source. False when it is unavailable.
bool random_bytes(std::span<std::uint8_t> out);

}  // namespace vo::vopack::crypto
