// Repair of pack files in place by byte ranges: every stored file of the given packs is verified
// in parallel, each damaged one is fetched by its exact byte range and written back with a full
// flush, the mended files are verified again, and the packs' stamps are recorded. A pack file is
// given a private copy of its data before its first change, so a hard link to the seed content is
// never written through. Runs on the check thread; verification uses the worker pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "app/patcher/check_context.h"
#include "base/result.h"
#include "vopack/catalog.h"
#include "vopack/manifest.h"

namespace vo {

using PackNames = std::unordered_set<std::string>;

// Builds the catalog of a manifest from the shard index files of the content root.
using CatalogLoader = std::function<Result<vopack::Catalog>(const vopack::Top& manifest)>;

// Mends the packs of `packs` (names of `manifest`); gives the number of damaged records (size 0
// included) or the first failure. The catalog comes from `load` (the check passes its own build,
// which fetches damaged shard files again); without one, from load_catalog. It is built once: the
// mended records are read again through a fresh store on the same catalog (the shard files do not
// change), and after a success `kept`, when given, receives it for a caller of the same manifest.
Result<std::uint64_t> repair_files(const CheckContext& ctx, const vopack::Top& manifest,
                                   const PackNames& packs, const CatalogLoader& load = {},
                                   std::optional<vopack::Catalog>* kept = nullptr);

// Replaces packs/<name>.vop by a private copy of itself (packs/<name>.own renamed over it), once
// per name in `unshared`; nothing when it is not a regular file. Fails with "pack {}: {}".
Status unshare_pack(const fs::path& root, const std::string& name, PackNames& unshared);

// The positions in `pack_names` of the names in `packs`.
std::unordered_set<std::uint32_t> wanted_pack_indices(const std::vector<std::string>& pack_names,
                                                      const PackNames& packs);

// Calls `visit(name, rec, index)` for each record of `recs` whose pack is wanted, then for its
// fallback record when that one's pack is wanted (with the main record's name), in catalog order;
// `index` is the main record's position in `recs`.
void records_in_packs(
    const vopack::RecList& recs, const std::unordered_set<std::uint32_t>& wanted,
    const std::function<void(std::string_view, const vopack::Rec&, size_t)>& visit);

}  // namespace vo
