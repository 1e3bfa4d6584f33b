// The pack cipher: the per-pack key and the ChaCha20 key stream that enciphers a whole pack file
// (packs/<name>.vop), readable and writable at any offset without touching the rest.
//
// Byte p of a pack file is its plain byte XOR key-stream byte p: byte p mod 64 of the RFC 8439
// ChaCha20 block with the pack key, a nonce of 12 zero bytes and block counter p div 64. The key
// stream ends after 2^38 bytes (2^32 blocks). The pack key is HKDF-SHA256 of the deployment's
// master secret, salted with the deployment's label, with the pack name as info.
//
// Thread safety: every function is pure (crypt_at works only on the caller's buffer) and may run
// on any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "vopack/crypto.h"

namespace vo::vopack {

using PackKey = std::array<std::uint8_t, 32>;

// Length of a pack's key stream, and so the largest pack file: 2^32 blocks of 64 bytes.
inline constexpr std::uint64_t kKeyStreamBytes = std::uint64_t{1} << 38;

// HKDF-SHA256 with `salt_label` as salt, `master_secret` as input key material and the pack name's
// bytes as info, to 32 bytes.
PackKey derive_pack_key(crypto::Bytes master_secret, crypto::Bytes salt_label,
                        std::string_view pack_name);

// The key of pack `pack_name` under this deployment's master secret and salt label.
PackKey pack_key(std::string_view pack_name);

// XORs `data` in place with the key stream of `key` from byte `offset` of the pack on; the same
// call enciphers and deciphers. Fails, leaving `data` as it was, when offset >= 2^38 or the range
// runs past the end of the key stream.
Status crypt_at(std::span<const std::uint8_t, 32> key, std::uint64_t offset,
                std::span<std::uint8_t> data);

}  // namespace vo::vopack
