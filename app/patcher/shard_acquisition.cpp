#include "app/patcher/shard_acquisition.h"

#include "app/patcher/seed_import.h"
#include "app/store/atomic_file.h"
#include "app/store/file_ops.h"
#include "app/store/state_files.h"
#include "base/file_io.h"
#include "base/text.h"
#include "vopack/shard.h"

namespace vo {

namespace {

// The most a shard file's body may hold. A shard file is compressed text: a release of 4,000,000
// records in 16 shards has about 30 MB of text per shard and a fraction of that compressed, so
// 64 MiB stands well above any real one and bounds what a server that sends without end costs.
constexpr std::size_t kMaxShardBody = 64 * 1024 * 1024;

bool decodes(std::string_view id, const Result<std::string>& bytes) {
  return bytes && vopack::shard_decode(id, *bytes).ok();
}

// A present file stays when it is a regular file and, when repairing, decodes.
bool keep_present(const fs::path& path, std::string_view id, bool repair) {
  if (!is_file(path)) return false;
  return !repair || decodes(id, read_whole_file(path, kMaxShardBody));
}

Error offline_missing(std::string_view id) {
  return fail(ErrorKind::kOffline, vo::format("offline: shard {} is missing or damaged", id));
}

Result<std::string> download_shard(const CheckContext& ctx, std::string_view id) {
  auto response = ctx.client.fetch(
      ctx.get(join_url(ctx.patch_base, vo::format("index/{}.json.gz", id))), kMaxShardBody);
  if (!response) {
    return fail(failure_kind(response.failure()), vo::format("shard {}: {}", id, response.error()));
  }
  if (response->status >= 400 && response->status <= 599) {
    return fail(ErrorKind::kHttpStatus,
                vo::format("shard {}: {}", id, net::status_error(*response).text()));
  }
  return std::move(response->body);
}

// The bytes of one shard from the seed folder or the patch server, not yet checked.
Result<std::string> obtain_shard(const CheckContext& ctx, const std::optional<fs::path>& seed,
                                 std::string_view id, bool offline) {
  if (!seed && offline) return offline_missing(id);
  if (seed) {
    auto bytes = read_whole_file(*seed / "index" / (std::string(id) + ".json.gz"), kMaxShardBody);
    if (decodes(id, bytes)) return bytes;
  }
  if (offline) return offline_missing(id);
  return download_shard(ctx, id);
}

}  // namespace

Result<std::uint64_t> ensure_shard_indexes(const CheckContext& ctx,
                                           const std::vector<vopack::ShardRef>& shards, bool repair,
                                           bool offline) {
  const auto seed = seed_content_dir(ctx.resource_dir);
  std::uint64_t written = 0;
  for (const auto& shard : shards) {
    auto path = index_path(ctx.root, shard.id);  // refuses ids that are no shard ids
    if (!path) return path.take_error();
    if (keep_present(*path, shard.id, repair)) continue;
    auto bytes = obtain_shard(ctx, seed, shard.id, offline);
    if (!bytes) return bytes.take_error();
    if (auto decoded = vopack::shard_decode(shard.id, *bytes); !decoded) {
      return decoded.take_error();
    }
    if (auto wrote = write_atomic(*path, *bytes); !wrote) return disk_failure(wrote.failure());
    ++written;
  }
  return written;
}

}  // namespace vo
