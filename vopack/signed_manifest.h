// The trust decision for a manifest: its signature checked with the deployment's manifest key,
// then its form. Every manifest the launcher acts on (from the patch server, the seed content or
// state/current.bin) passes here first. Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "vopack/manifest.h"

namespace vo::vopack {

// A manifest whose signature verified over `bytes` with the built-in manifest key; `top` is the
// parse of `bytes` and its format is 3. Only verify_manifest makes one.
struct SignedManifest {
  Top top;
  std::string bytes;
  std::string signature;
};

// Checks the manifest's signature with the built-in key, parses it and requires format 3 and safe
// pack names. Errors: "manifest signature: {}", "manifest: {}", "manifest format {}".
Result<SignedManifest> verify_manifest(std::string bytes, std::string signature);

// The same check against a given public key text (the built-in key is a deployment setting).
Result<SignedManifest> verify_manifest_with_key(std::string_view public_key, std::string bytes,
                                                std::string signature);

}  // namespace vo::vopack
