#include "app/patcher/seed_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "app/patcher/check_context.h"
#include "app/patcher/patch_event.h"
#include "app/store/atomic_file.h"
#include "app/store/disk_failure.h"
#include "app/store/pack_stamps.h"
#include "app/store/store_layout.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "vopack/file_hash.h"
#include "vopack/shard.h"
#include "vopack/signed_manifest.h"

namespace vo {

namespace {

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

// State shared by the workers of one import.
struct ImportState {
  const CheckContext& ctx;
  const fs::path& seed;
  const vopack::SignedManifest& manifest;
  const PackStat& stat;  // read only while the workers run
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> done{0};
  std::mutex error_mutex;
  std::optional<Error> error;  // the latest storage failure
};

struct Outcome {
  std::string name;
  std::optional<PackStamp> stamp;
};

// Puts the pack at dest: a hard link to the seed copy, or a copy where linking is impossible.
Status place_pack(const fs::path& seed_pack, const fs::path& dest) {
  remove_quietly(dest);
  if (::link(seed_pack.c_str(), dest.c_str()) == 0) return {};
  return copy_file_contents(seed_pack, dest);
}

std::optional<PackStamp> install_pack(ImportState& s, const std::string& name,
                                      const vopack::PackInfo& info) {
  const fs::path dest = pack_path(s.ctx.root, name);
  if (pack_intact(s.ctx.root, s.stat, name, s.manifest.top)) return s.stat.at(name);
  if (auto placed = place_pack(s.seed / "packs" / (name + ".vop"), dest); !placed) {
    remove_quietly(dest);
    // A full or unwritable disk fails the import once every pack is handled; any other failure
    // only leaves this pack to the download.
    if (placed.failure().is_storage()) {
      std::lock_guard hold(s.error_mutex);
      s.error = disk_failure(placed.failure());
    }
    return std::nullopt;
  }
  const auto digest = vopack::file_sha256(dest);
  if (!digest || *digest != info.sha256) {
    remove_quietly(dest);
    return std::nullopt;
  }
  return verified_stamp(dest, info.sha256);
}

// One pack on the worker pool: install it, count it, report it.
Outcome import_pack(ImportState& s, const std::string& name, const vopack::PackInfo& info) {
  Outcome out{name, install_pack(s, name, info)};
  const std::uint64_t done = s.done.fetch_add(info.size) + info.size;
  s.ctx.emit_patch({std::string(phase::kImport), done, s.total, 0, s.manifest.top.build,
                    s.manifest.top.seq, 0, ""});
  return out;
}

}  // namespace

std::optional<fs::path> seed_content_dir(const CheckContext& ctx) {
  std::vector<fs::path> candidates;
  if (ctx.content_dir) candidates.push_back(*ctx.content_dir);
  if (ctx.resource_dir) candidates.push_back(*ctx.resource_dir / "content");
  if (auto exe = executable_dir()) {
    candidates.push_back(*exe / "content");
    candidates.push_back(*exe / "../../../content");
  }
  if (ctx.appimage) candidates.push_back(ctx.appimage->parent_path() / "content");
  for (const auto& dir : candidates) {
    if (is_file(dir / "manifest.json")) return dir;
  }
  return std::nullopt;
}

bool pack_file_present(const fs::path& seed, std::string_view name) {
  return is_file(seed / "packs" / (std::string(name) + ".vop"));
}

namespace {

constexpr std::size_t kMaxShardBytes = vopack::kMaxShardFileBytes;

// Why the seed's copy of a shard file is passed over (the shard acquisition then fetches the
// shard from the patch server): it is no regular file (a device, a FIFO, a folder: a copy of one
// could wait for ever or never end), or it is longer than any shard file. None when it may be
// copied, and when it cannot be examined: the copy then tells why.
std::optional<Error> unusable_seed_shard(const fs::path& from) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorKind::kLocal, vo::format("{}: not a regular file", path_text(from)));
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxShardBytes) {
    return fail(ErrorKind::kLocal,
                vo::format("{}: larger than {} bytes", path_text(from), kMaxShardBytes));
  }
  return std::nullopt;
}

// Copies the seed's shard files that the store lacks. A seed file that is no regular file or too
// long for a shard is passed over with a line; any other failure ends the import.
Status copy_missing_shards(const CheckContext& ctx, const fs::path& seed, const vopack::Top& top) {
  for (const auto& shard : top.shards) {
    auto path = index_path(ctx.root, shard.id);  // refuses ids that are no shard ids
    if (!path) return path.take_error();
    if (is_file(*path)) continue;
    const fs::path from = seed / "index" / path->filename();
    if (const auto unusable = unusable_seed_shard(from)) {
      log_line(vo::format(
          "bundled content ignored: {}",
          escape_line_text(vo::format("shard {}: {}", shard.id, disk_error_text(*unusable)))));
      continue;
    }
    remove_quietly(*path);  // a dangling link there would take the copy elsewhere
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return disk_failure(os_error(ec.value()));
    if (auto copied = copy_file_contents(from, *path, kMaxShardBytes); !copied) {
      remove_quietly(*path);  // the part copied is no shard file
      return copied.failure().reworded(
          vo::format("shard {}: {}", shard.id, disk_error_text(copied.failure())));
    }
  }
  return {};
}

}  // namespace

Status import_seed(const CheckContext& ctx, const fs::path& seed,
                   const vopack::SignedManifest& manifest) {
  const vopack::Top& top = manifest.top;
  if (auto copied = copy_missing_shards(ctx, seed, top); !copied) return copied;

  std::vector<std::pair<const std::string*, const vopack::PackInfo*>> packs;
  std::uint64_t total = 0;
  for (const auto& [name, info] : top.packs) {
    if (!pack_file_present(seed, name)) continue;
    packs.emplace_back(&name, &info);
    total += info.size;
  }
  std::lock_guard hold(packstat_lock());
  PackStat stat = load_packstat(ctx.root);
  ImportState state{ctx, seed, manifest, stat, total, {0}, {}, {}};
  std::vector<Outcome> outcomes(packs.size());
  for_each_index_grouped(packs.size(), [&](size_t i) {
    outcomes[i] = import_pack(state, *packs[i].first, *packs[i].second);
  });
  for (auto& outcome : outcomes) {
    if (outcome.stamp) {
      stat[outcome.name] = std::move(*outcome.stamp);
    } else {
      stat.erase(outcome.name);
    }
  }
  save_packstat(ctx.root, stat);
  if (state.error) return std::move(*state.error);
  return {};
}

}  // namespace vo
