#include "app/patcher/shard_acquisition.h"

#include "app/net/net_failure.h"
#include "app/net/patch_base.h"
#include "app/patcher/check_context.h"
#include "app/patcher/seed_import.h"
#include "app/store/atomic_file.h"
#include "app/store/disk_failure.h"
#include "app/store/store_layout.h"
#include "base/file_io.h"
#include "base/text.h"
#include "vopack/shard.h"

namespace vo {

namespace {

constexpr std::size_t kMaxShardBody = vopack::kMaxShardFileBytes;

// shard_decode of the bytes of shard file `id`: into `decoded` when there is one, which keeps
// the records for the catalog build.
Status decode(std::string_view id, std::string_view bytes, vopack::DecodedShards* decoded) {
  if (decoded) return decoded->decode(id, bytes);
  auto entries = vopack::shard_decode(id, bytes);
  if (!entries) return entries.take_error();
  return {};
}

bool decodes(std::string_view id, const Result<std::string>& bytes,
             vopack::DecodedShards* decoded) {
  return bytes && decode(id, *bytes, decoded).ok();
}

// A present file stays when it is a regular file and, when repairing, decodes.
bool keep_present(const fs::path& path, std::string_view id, bool repair,
                  vopack::DecodedShards* decoded) {
  if (!is_file(path)) return false;
  return !repair || decodes(id, read_whole_file(path, kMaxShardBody), decoded);
}

Error offline_missing(std::string_view id) {
  return fail(ErrorKind::kOffline, vo::format("offline: shard {} is missing or damaged", id));
}

// Fetches a shard file into the temporary file beside `target` as its bytes arrive (a server
// that sends without end costs disk up to the bound, not memory), then reads it back: the bytes,
// with the writer that puts them in place once they are checked.
struct Downloaded {
  std::string bytes;
  AtomicWriter file;
};

Result<Downloaded> download_shard(const CheckContext& ctx, std::string_view id,
                                  const fs::path& target) {
  auto file = AtomicWriter::begin(target);
  if (!file) return disk_failure(file.failure());
  std::uint64_t received = 0;
  std::optional<Error> failure;
  bool too_long = false;
  net::Sink sink;
  sink.on_reply = [](const net::Reply&) { return net::Flow::kContinue; };
  sink.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > kMaxShardBody - received) {
      too_long = true;
      return net::Flow::kStop;
    }
    received += chunk.size();
    if (auto wrote = file->append(chunk); !wrote) {
      failure = disk_failure(wrote.failure());
      return net::Flow::kStop;
    }
    return net::Flow::kContinue;
  };
  auto reply = ctx.client.stream(
      ctx.get(net::join_url(ctx.patch_base, vo::format("index/{}.json.gz", id))), sink);
  if (failure) return std::move(*failure);
  if (too_long) {
    return fail(vo::format("shard {}: body longer than {} bytes", id, kMaxShardBody));
  }
  if (!reply) {
    return fail(failure_kind(reply.failure()), vo::format("shard {}: {}", id, reply.error()));
  }
  if (reply->status >= 400 && reply->status <= 599) {
    return fail(ErrorKind::kHttpStatus,
                vo::format("shard {}: {}", id, net::status_error(*reply).text()));
  }
  auto bytes = read_whole_file(file->temporary(), kMaxShardBody);
  if (!bytes) return disk_failure(bytes.failure());
  return Downloaded{std::move(bytes).value(), std::move(file).value()};
}

// Puts one shard file in place at `target`, from the seed folder when it holds a good copy, else
// from the patch server (unless offline); checked before it takes its name.
Status obtain_shard(const CheckContext& ctx, const std::optional<fs::path>& seed,
                    std::string_view id, bool offline, const fs::path& target,
                    vopack::DecodedShards* decoded) {
  if (seed) {
    auto bytes = read_whole_file(*seed / "index" / (std::string(id) + ".json.gz"), kMaxShardBody);
    if (decodes(id, bytes, decoded)) {
      if (auto wrote = write_atomic(target, *bytes); !wrote) return disk_failure(wrote.failure());
      return {};
    }
  }
  if (offline) return offline_missing(id);
  auto downloaded = download_shard(ctx, id, target);
  if (!downloaded) return downloaded.take_error();
  if (auto checked = decode(id, downloaded->bytes, decoded); !checked) return checked;
  if (auto put = downloaded->file.commit(); !put) return disk_failure(put.failure());
  return {};
}

}  // namespace

Result<std::uint64_t> ensure_shard_indexes(const CheckContext& ctx,
                                           const std::vector<vopack::ShardRef>& shards, bool repair,
                                           bool offline, vopack::DecodedShards* decoded) {
  const auto seed = seed_content_dir(ctx);
  std::uint64_t written = 0;
  for (const auto& shard : shards) {
    auto path = index_path(ctx.root, shard.id);  // refuses ids that are no shard ids
    if (!path) return path.take_error();
    if (keep_present(*path, shard.id, repair, decoded)) continue;
    if (auto put = obtain_shard(ctx, seed, shard.id, offline, *path, decoded); !put) {
      return put.take_error();
    }
    ++written;
  }
  return written;
}

Result<vopack::Catalog> load_catalog_taking(const fs::path& root, vopack::Top top,
                                            vopack::DecodedShards& decoded) {
  return vopack::Catalog::load(
      std::move(top),
      [&root](std::string_view shard_id) {
        // The catalog checks every id before asking for its path, so this cannot fail here.
        auto path = index_path(root, shard_id);
        return path ? std::move(path).value() : fs::path();
      },
      &decoded);
}

}  // namespace vo
