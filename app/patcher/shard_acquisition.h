// Makes sure every shard index file of a manifest lies under state/index/ before the catalog is
// built: kept when present (and, when repairing, when it decodes), else taken from the seed folder
// or downloaded, checked with shard_decode and written atomically. Runs on the check thread.
#pragma once

#include <cstdint>
#include <vector>

#include "app/patcher/protocol.h"
#include "base/result.h"
#include "vopack/manifest.h"

namespace vo {

// The number of shard files written, or the first failure: "offline: shard {} is missing or
// damaged", "shard {}: {}" (request failures, with the HTTP client's text), shard_decode's texts,
// or the storage text of a failed write.
Result<std::uint64_t> ensure_shard_indexes(const CheckContext& ctx,
                                           const std::vector<vopack::ShardRef>& shards, bool repair,
                                           bool offline);

}  // namespace vo
