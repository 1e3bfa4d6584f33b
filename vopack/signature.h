// The minisign signature check that decides whether signed bytes (a manifest, a launcher update)
// are trusted.
//
// minisign signs with Ed25519; a key carries an 8-byte key id, and a signature file carries,
// besides the signature, a trusted comment that a second ("global") signature covers. Only
// prehashed signatures (algorithm "ED": Ed25519 over the BLAKE2b-512 digest of the message) are
// accepted. verify_sig is pure, has no side effects and may be called from any thread at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vo::vopack {

// Checks `signature`, the text of a minisign signature file, over `message` with `public_key`, the
// base64 text of a whole minisign public-key file (comment lines, then the key line). Success, or
// the text of the first check that failed (see signature.cpp for the checks and their order).
// `message` is read once and not copied.
Status verify_sig(std::string_view public_key, std::span<const std::uint8_t> message,
                  std::string_view signature);

// As verify_sig; on success the signature's trusted comment (the text after "trusted comment: "),
// which the global signature has just been checked to cover, so that a caller can bind what it
// names to the signed message.
Result<std::string> verify_sig_comment(std::string_view public_key,
                                       std::span<const std::uint8_t> message,
                                       std::string_view signature);

}  // namespace vo::vopack
