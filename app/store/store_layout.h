// Where the content store's files lie below the content root, and the most a state file of ours
// is read to.
//
//   state/                  the state files (state_documents.h, pack_stamps.h)
//   state/index/<id>.json.gz  shard index files
//   packs/<name>.vop        pack files
//   packs/<name>.part       a pack's partial download
//
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace vo {

namespace fs = std::filesystem;

// The most a state file of ours (state/packstat.json, state/groups.json) is read to: a longer one
// was not written by a launcher and reads as damaged.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{64} << 20;

// <root>/state, the folder of the state files.
fs::path state_dir(const fs::path& root);

// <root>/packs/<name>.vop. The name must come from a verified manifest (safe by then).
fs::path pack_path(const fs::path& root, std::string_view name);

// <root>/packs/<name>.part, the partial download of a pack; the same rule for the name.
fs::path partial_path(const fs::path& root, std::string_view name);

// <root>/state/index/<id>.json.gz, for a well-formed shard id only; any other id fails with the
// shard decoder's "shard {}: hash mismatch" and no path is made.
Result<fs::path> index_path(const fs::path& root, std::string_view shard_id);

}  // namespace vo
