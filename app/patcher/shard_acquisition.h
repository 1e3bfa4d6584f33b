// Makes sure every shard index file of a manifest lies under state/index/ before the catalog is
// built: kept when present (and, when repairing, when it decodes), else taken from the seed folder
// or downloaded, checked with shard_decode and written atomically. Runs on the check thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/patcher/check_context.h"
#include "base/result.h"
#include "vopack/catalog.h"
#include "vopack/manifest.h"

namespace vo {

// The number of shard files written, or the first failure: "offline: shard {} is missing or
// damaged", "shard {}: {}" (request failures, with the HTTP client's text), shard_decode's texts,
// or the storage text of a failed write. With `decoded`, every file that is decoded to check it
// is decoded into `decoded` (which then holds its records for the catalog build) instead of being
// thrown away; what is decoded, checked and written stays the same.
Result<std::uint64_t> ensure_shard_indexes(const CheckContext& ctx,
                                           const std::vector<vopack::ShardRef>& shards, bool repair,
                                           bool offline, vopack::DecodedShards* decoded = nullptr);

// Catalog::load with the shard index files below <root>/state/index, as load_catalog does, but
// taking the shards that `decoded` holds instead of reading their files again.
Result<vopack::Catalog> load_catalog_taking(const std::filesystem::path& root, vopack::Top top,
                                            vopack::DecodedShards& decoded);

}  // namespace vo
