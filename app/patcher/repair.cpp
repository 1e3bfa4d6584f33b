#include "app/patcher/repair.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "app/net/net_failure.h"
#include "app/net/patch_base.h"
#include "app/patcher/check_context.h"
#include "app/patcher/patch_event.h"
#include "app/store/atomic_file.h"
#include "app/store/disk_failure.h"
#include "app/store/pack_stamps.h"
#include "app/store/store.h"
#include "app/store/store_layout.h"
#include "base/file_io.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "vopack/file_hash.h"

namespace vo {

namespace {

constexpr double kVerifyEventSeconds = 0.2;

// One record to check: where it sits in the catalog. Small, as a repair lists every record of its
// packs: the name is the catalog's.
struct RecordRef {
  size_t index = 0;  // position in Catalog::recs
  bool alt = false;  // the fallback record of recs[index]
};

const vopack::Rec& resolve(const vopack::Catalog& catalog, const RecordRef& ref) {
  const vopack::Rec& rec = catalog.recs[ref.index];
  return ref.alt ? *rec.alt : rec;
}

// The main record's name, also for a fallback record.
std::string_view name_of(const vopack::Catalog& catalog, const RecordRef& ref) {
  return catalog.recs[ref.index].name;
}

// Gives the pack file its manifest length (extended with zeros or cut), unless it has it already;
// a file it changes is put into `written`.
Status fix_length(const fs::path& root, const std::string& name, std::uint64_t size,
                  PackNames& unshared, PackNames& written) {
  const fs::path path = pack_path(root, name);
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) == size && !ec) return {};
  if (auto own = unshare_pack(root, name, unshared); !own) return own;
  written.insert(name);
  const UniqueFd file(open_file(path, O_WRONLY | O_CREAT, 0666));
  if (!file.valid()) return disk_failure(naming_path(path, os_error(errno)));
  if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
    return disk_failure(naming_path(path, os_error(errno)));
  }
  return {};
}

// Verifies the records on the worker pool with throttled "verify" events; gives the damaged ones
// in list order.
std::vector<RecordRef> find_damaged(const CheckContext& ctx, const vopack::Top& manifest,
                                    const Store& store, const std::vector<RecordRef>& list,
                                    std::uint64_t total) {
  std::vector<char> damaged(list.size(), 0);
  std::atomic<std::uint64_t> done{0};
  std::mutex throttle;
  const auto start = ctx.seams->now();
  auto previous = start;  // guarded by throttle
  for_each_index_grouped(list.size(), [&](size_t i) {
    const vopack::Rec& rec = resolve(store.catalog(), list[i]);
    const bool ok = store.verify_file(rec);
    const std::uint64_t d = done.fetch_add(rec.size) + rec.size;
    if (std::unique_lock hold(throttle, std::try_to_lock); hold.owns_lock()) {
      const auto now = ctx.seams->now();
      if (std::chrono::duration_cast<std::chrono::milliseconds>(now - previous).count() >
          static_cast<long>(kVerifyEventSeconds * 1000)) {
        previous = now;
        const double elapsed = std::max(0.001, seconds_between(start, now));
        ctx.emit_patch({std::string(phase::kVerify), d, total, static_cast<double>(d) / elapsed,
                        manifest.build, manifest.seq, 0, ""});
      }
    }
    damaged[i] = ok ? 0 : 1;
  });
  std::vector<RecordRef> out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (damaged[i]) out.push_back(list[i]);
  }
  return out;
}

// The exact bytes of one record from the patch server.
Result<std::string> fetch_range(const CheckContext& ctx, const std::string& pack,
                                std::string_view name, const vopack::Rec& rec) {
  const std::string label = vo::format("repair {}", name);
  net::Request request = ctx.get(net::join_url(ctx.patch_base, vo::format("packs/{}.vop", pack)));
  request.headers.push_back(net::range_between(rec.offset, rec.offset + rec.size - 1));
  std::string body;
  int refused_status = 0;
  bool too_long = false;
  net::Sink sink;
  sink.on_reply = [&](const net::Reply& reply) {
    if (reply.status == 206) return net::Flow::kContinue;
    refused_status = reply.status;
    return net::Flow::kStop;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > rec.size - body.size()) {  // longer than the record: stop reading
      too_long = true;
      return net::Flow::kStop;
    }
    body.append(chunk);
    return net::Flow::kContinue;
  };
  auto result = ctx.client.stream(request, sink);
  if (refused_status != 0) {
    return fail(ErrorKind::kHttpStatus, vo::format("repair {}: HTTP {}", name, refused_status));
  }
  if (!too_long && !result) return net_failure(label, result.failure());
  if (too_long || body.size() != rec.size) {
    return fail(ErrorKind::kIntegrity, vo::format("repair {}: short read", name));
  }
  return body;
}

// Writes the bytes at the record's place and flushes them to the device.
Status write_back(const fs::path& path, const vopack::Rec& rec, const std::string& bytes) {
  const UniqueFd file(open_file(path, O_WRONLY));
  if (!file.valid()) return disk_failure(naming_path(path, os_error(errno)));
  if (auto wrote = write_all_at(file.get(), std::as_bytes(std::span(bytes)), rec.offset); !wrote) {
    return disk_failure(naming_path(path, wrote.failure()));
  }
  if (auto synced = full_sync(file.get()); !synced) {
    return disk_failure(naming_path(path, synced.failure()));
  }
  return {};
}

// Whether `stat` holds a stamp for the pack that its file still has.
bool described(const fs::path& root, const PackStat& stat, const std::string& name) {
  const auto entry = stat.find(name);
  const auto now = file_stamp(pack_path(root, name));
  return entry != stat.end() && now && *now == entry->second.file;
}

// The stamps of the repaired packs, for what each was verified against. The record checks stand
// for a pack, but not for the bytes between its records, which were neither fetched nor checked
// (zeros where a pack grew): so a pack this call wrote into is stamped as verified record by
// record, never with the manifest's digest. A pack it did not write into keeps a stamp that still
// holds for the manifest; one of which nothing is known is hashed and stamped by what it is. (A
// file that a stamp for another release still describes was hashed by the check before it came
// here, and did not match; it is not hashed again.)
PackStat stamps_after_repair(const fs::path& root, const vopack::Top& manifest,
                             const PackNames& packs, const PackNames& written) {
  const PackStat before = load_packstat(root);
  PackStat stamps;
  for (const auto& name : packs) {
    if (!written.contains(name) && pack_intact(root, before, name, manifest)) continue;
    const fs::path path = pack_path(root, name);
    const std::string& sha256 = manifest.packs.at(name).sha256;
    std::optional<PackStamp> stamp;
    if (!written.contains(name) && !described(root, before, name)) {
      if (const auto digest = vopack::file_sha256(path); digest && *digest == sha256) {
        stamp = verified_stamp(path, sha256);
      }
    }
    if (!stamp) stamp = records_stamp(path, records_mark(manifest, name));
    if (stamp) stamps[name] = std::move(*stamp);
  }
  return stamps;
}

}  // namespace

Status unshare_pack(const fs::path& root, const std::string& name, PackNames& unshared) {
  const fs::path path = pack_path(root, name);
  if (!is_file(path)) return {};
  if (!unshared.insert(name).second) return {};
  fs::path own = path;
  own.replace_extension("own");
  remove_quietly(own);  // a copy left by a failed call, or a link planted in its place
  auto copied = copy_file_contents(path, own);
  if (copied && ::rename(own.c_str(), path.c_str()) != 0) copied = os_error(errno);
  if (copied) return {};
  remove_quietly(own);
  // A full or unwritable disk is told as such; any other failure names the pack.
  if (copied.failure().is_storage()) return disk_failure(copied.failure());
  return copied.failure().reworded(vo::format("pack {}: {}", name, copied.error()));
}

std::unordered_set<std::uint32_t> wanted_pack_indices(const std::vector<std::string>& pack_names,
                                                      const PackNames& packs) {
  std::unordered_set<std::uint32_t> wanted;
  for (std::uint32_t i = 0; i < pack_names.size(); ++i) {
    if (packs.contains(pack_names[i])) wanted.insert(i);
  }
  return wanted;
}

void records_in_packs(
    const vopack::RecList& recs, const std::unordered_set<std::uint32_t>& wanted,
    const std::function<void(std::string_view, const vopack::Rec&, size_t)>& visit) {
  for (size_t i = 0; i < recs.size(); ++i) {
    const vopack::Rec& rec = recs[i];
    if (wanted.contains(rec.pack)) visit(rec.name, rec, i);
    if (rec.alt && wanted.contains(rec.alt->pack)) visit(rec.name, *rec.alt, i);
  }
}

Result<std::uint64_t> repair_files(const CheckContext& ctx, const vopack::Top& manifest,
                                   const PackNames& packs, const CatalogLoader& load,
                                   std::optional<vopack::Catalog>* kept) {
  const CatalogLoader build =
      load ? load : [&ctx](const vopack::Top& top) { return load_catalog(ctx.root, top); };
  PackNames unshared;
  PackNames written;  // the packs whose file this call changed
  for (const auto& name : packs) {
    if (auto fixed = fix_length(ctx.root, name, manifest.packs.at(name).size, unshared, written);
        !fixed) {
      return fixed.take_error();
    }
  }

  auto catalog = build(manifest);
  if (!catalog) return catalog.take_error();
  auto store = open_store(ctx.root, std::move(catalog).value());
  const vopack::Catalog& cat = store->catalog();

  const auto wanted = wanted_pack_indices(cat.pack_names, packs);
  std::vector<RecordRef> list;
  std::uint64_t total = 0;
  records_in_packs(cat.recs, wanted, [&](std::string_view, const vopack::Rec& rec, size_t index) {
    list.push_back({index, &rec != &cat.recs[index]});
    total += rec.size;
  });

  const std::vector<RecordRef> damaged = find_damaged(ctx, manifest, *store, list, total);
  ctx.emit_patch(
      {std::string(phase::kVerify), total, total, 0, manifest.build, manifest.seq, 0, ""});

  std::uint64_t damaged_bytes = 0;
  for (const auto& ref : damaged) damaged_bytes += resolve(cat, ref).size;
  std::uint64_t mended = 0;
  for (const auto& ref : damaged) {
    const vopack::Rec& rec = resolve(cat, ref);
    if (rec.size == 0) continue;
    const std::string& pack = cat.pack_name(rec);
    auto bytes = fetch_range(ctx, pack, name_of(cat, ref), rec);
    if (!bytes) return bytes.take_error();
    if (auto own = unshare_pack(ctx.root, pack, unshared); !own) return own.take_error();
    written.insert(pack);
    if (auto wrote = write_back(pack_path(ctx.root, pack), rec, *bytes); !wrote) {
      return wrote.take_error();
    }
    mended += rec.size;
    ctx.emit_patch({std::string(phase::kRepair), mended, damaged_bytes, 0, manifest.build,
                    manifest.seq, damaged.size(), ""});
  }

  // Every pack file opened afresh: a file replaced by its private copy is read through the new one.
  // The shard files are as they were, so the catalog is the same one.
  auto fresh = open_store(ctx.root, close_store(std::move(store)));
  for (const auto& ref : damaged) {
    if (!fresh->verify_file(resolve(fresh->catalog(), ref))) {
      return fail(ErrorKind::kIntegrity,
                  vo::format("{} is still damaged after repair", name_of(fresh->catalog(), ref)));
    }
  }
  if (kept) kept->emplace(close_store(std::move(fresh)));

  merge_stamps(ctx.root, stamps_after_repair(ctx.root, manifest, packs, written));
  return static_cast<std::uint64_t>(damaged.size());
}

}  // namespace vo
