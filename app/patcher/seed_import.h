// The seed content: a copy of the game content shipped beside the application (manifest.json,
// manifest.json.sig, index/, packs/ in the patch server's layout), installed into the content
// store without network traffic.
//
// import_seed runs on the check thread and hands the packs to the worker pool; events are sent
// from the workers.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/patcher/check_context.h"
#include "base/result.h"
#include "vopack/signed_manifest.h"

namespace vo {

// The first candidate folder holding a regular file manifest.json: the context's content_dir
// (VO_CONTENT_DIR) itself, its resource folder's "content", "content" and "../../../content"
// beside the executable, and "content" beside its appimage (APPIMAGE). Looked up anew at each
// call.
std::optional<fs::path> seed_content_dir(const CheckContext& ctx);

// Whether <seed>/packs/<name>.vop is a regular file.
bool pack_file_present(const fs::path& seed, std::string_view name);

// Copies the missing shard files, then links (or copies) every seed pack into packs/, checks its
// digest and records its stamp, with one "import" event per pack. A seed shard file that is no
// regular file or longer than any shard file (64 MiB) is not copied: a line "bundled content
// ignored: shard {}: {}" says why, and the shard acquisition fetches it from the patch server.
// Fails with the first other shard failure, or with the latest "disk:" failure of a pack after
// all packs were handled.
Status import_seed(const CheckContext& ctx, const fs::path& seed,
                   const vopack::SignedManifest& manifest);

}  // namespace vo
