// The deployment settings this build was configured with (see deploy/deployment.example.cmake).
//
// They tie the launcher to one content server and its keys and are fixed at build time; the values
// live in a source generated into the build folder. All functions return views of static data and
// may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vo::deployment {

// Host name of the game's web site (no scheme, no path).
std::string_view web_domain();
// The patch base used when VO_PATCH_BASE is not set: an https URL whose path is "/desktop".
std::string_view builtin_patch_base();
// Reverse-domain identifier of the application; names the per-user folders.
std::string_view bundle_id();
// Base64 text (152 characters) of the minisign public-key file that verifies manifests.
std::string_view manifest_public_key();
// The same for the public key that verifies launcher updates.
std::string_view update_public_key();
// The pack cipher's HKDF salt: 20 ASCII characters.
std::string_view pack_salt_label();
// The pack cipher's 32-byte master secret. Never log or show it.
std::span<const std::uint8_t, 32> pack_master_secret();

}  // namespace vo::deployment
