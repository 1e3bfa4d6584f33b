#include "vopack/signed_manifest.h"

#include <utility>

#include "base/text.h"
#include "deploy/deployment.h"
#include "vopack/crypto.h"
#include "vopack/signature.h"

namespace vo::vopack {

namespace {

// A pack name becomes a file name below packs/: it must be one plain path component.
bool is_safe_pack_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<SignedManifest> verify_manifest_with_key(std::string_view public_key, std::string bytes,
                                                std::string signature) {
  // What is verified is what gets stored: a signature text that is not UTF-8 is decoded lossily
  // first, so state/current.bin can always be read back. Only the untrusted comment can change
  // this way without the signature failing.
  if (!is_valid_utf8(signature)) signature = lossy_utf8(signature);
  const auto message = crypto::as_bytes(bytes);
  if (auto ok = verify_sig(public_key, message, signature); !ok) {
    return fail("manifest signature: " + ok.error());
  }
  auto top = read_top(bytes);
  if (!top) return fail("manifest: " + top.error());
  if (top->format != 3) return fail(vo::format("manifest format {}", top->format));
  for (const auto& [name, info] : top->packs) {
    if (!is_safe_pack_name(name)) {
      return fail("manifest: pack name \"" + escape_line_text(name) +
                  "\" is not a plain file name");
    }
  }
  return SignedManifest{std::move(top).value(), std::move(bytes), std::move(signature)};
}

Result<SignedManifest> verify_manifest(std::string bytes, std::string signature) {
  return verify_manifest_with_key(vo::deployment::manifest_public_key(), std::move(bytes),
                                  std::move(signature));
}

}  // namespace vo::vopack
