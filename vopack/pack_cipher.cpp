/*
 * Derives a pack's key from the deployment's secret and label, and XORs any range of a pack with
 * its ChaCha20 key stream. crypt_at checks the range first, then splits the offset into a block
 * number and a position within that block.
 */
#include "vopack/pack_cipher.h"

#include <algorithm>

#include "base/text.h"
#include "deploy/deployment.h"

namespace vo::vopack {

namespace {
constexpr std::array<std::uint8_t, 12> kZeroNonce{};
constexpr std::uint64_t kBlock = 64;
}  // namespace

PackKey derive_pack_key(crypto::Bytes master_secret, crypto::Bytes salt_label,
                        std::string_view pack_name) {
  return crypto::hkdf_sha256_32(salt_label, master_secret, crypto::as_bytes(pack_name));
}

PackKey pack_key(std::string_view pack_name) {
  return derive_pack_key(vo::deployment::pack_master_secret(),
                         crypto::as_bytes(vo::deployment::pack_salt_label()), pack_name);
}

Status crypt_at(std::span<const std::uint8_t, 32> key, std::uint64_t offset,
                std::span<std::uint8_t> data) {
  // The first test bounds offset, so the subtraction cannot wrap, whereas offset + data.size()
  // could.
  if (offset >= kKeyStreamBytes || data.size() > kKeyStreamBytes - offset) {
    return fail(
        vo::format("pack range at offset {} of {} bytes runs past the key stream's end at {}",
                   offset, data.size(), kKeyStreamBytes));
  }
  // An empty range still has to start below 2^38.
  if (data.empty()) return {};
  // Below 2^38 every block number fits the 32-bit counter.
  crypto::chacha20_xor(key, kZeroNonce, static_cast<std::uint32_t>(offset / kBlock),
                       offset % kBlock, data);
  return {};
}

}  // namespace vo::vopack
