/*
 * Reads and verifies records inside encrypted pack files and keeps track of which packs and groups
 * are ready. open_store sets the pack flags from the saved stamps and then derives the group
 * flags; a read goes through a cached pack handle to a positioned read that decrypts in place.
 * mark_pack_ok changes a pack's flag only, so refresh_groups has to run before its group shows as
 * ready. Where both flag locks are needed, the pack lock is taken first.
 */
#include "app/store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <memory>

#include "app/store/atomic_file.h"
#include "app/store/pack_stamps.h"
#include "app/store/store_layout.h"
#include "base/file_io.h"
#include "base/text.h"
#include "vopack/crypto.h"

namespace vo {

namespace {
// verify_file reads records through a buffer of this size.
constexpr std::uint64_t kVerifyChunk = 1 << 20;

// Refuses pack bytes [offset + start, offset + end) of a record that end past the key stream,
// the largest a pack can be: an offset near 2^64 would otherwise wrap to other bytes of the pack.
Status within_pack(const vopack::Rec& rec, std::uint64_t start, std::uint64_t end) {
  constexpr std::uint64_t kLimit = vopack::kKeyStreamBytes;
  // The offset is tested first so that the subtraction cannot wrap. Adding instead could: offset
  // 2^64 - 1 plus end 2 gives 1.
  if (rec.offset <= kLimit && end <= kLimit - rec.offset) return {};
  return fail(ErrorKind::kIntegrity,
              vo::format("bytes {} to {} of a record at pack offset {} lie past the largest pack "
                         "({} bytes)",
                         start, end, rec.offset, kLimit));
}
}  // namespace

// A descriptor with the key for its pack. The cache slot owns it until close_packs deletes it.
struct Store::OpenPack {
  const UniqueFd file;
  const vopack::PackKey key;
};

// The trailing () sets every slot to null. The slot count comes from `catalog_` because the
// parameter has been moved from, so `catalog_` must be declared before `handle_cache_`.
Store::Store(fs::path root, vopack::Catalog catalog, std::vector<std::uint8_t> packs_ok)
    : root_(std::move(root)),
      catalog_(std::move(catalog)),
      handle_cache_(new std::atomic<const OpenPack*>[catalog_.pack_names.size()]()),
      packs_ok_(std::move(packs_ok)) {}

Store::~Store() {
  close_packs();
}

// The exchange empties each slot, so a second call deletes nothing. Pointers handed out by
// open_pack are not counted, so no read may be running.
void Store::close_packs() {
  for (std::size_t i = 0; i < catalog_.pack_names.size(); ++i) {
    delete handle_cache_[i].exchange(nullptr, std::memory_order_acq_rel);
  }
}

void Store::refresh_groups() {
  // Held until the new flags are stored; otherwise a slower call could overwrite a newer result
  // with an older one.
  std::shared_lock packs(packs_ok_mutex_);
  // Groups start as ready and one missing pack clears its group: pack flags 1, 0, 1 in groups 0,
  // 0, 1 give 0, 1. A group without packs stays ready.
  std::vector<std::uint8_t> groups(catalog_.top.groups.size(), 1);
  for (size_t i = 0; i < packs_ok_.size(); ++i) {
    const std::uint16_t group = catalog_.pack_group[i];
    if (group != vopack::kNoGroup && packs_ok_[i] == 0 && group < groups.size()) groups[group] = 0;
  }
  std::unique_lock hold(groups_ok_mutex_);
  groups_ok_ = std::move(groups);
}

bool Store::group_ready(std::uint16_t group) const {
  // This says nothing about the pack itself; pack_ok does.
  if (group == vopack::kNoGroup) return true;
  std::shared_lock hold(groups_ok_mutex_);
  return group < groups_ok_.size() && groups_ok_[group] == 1;
}

std::vector<std::string> Store::ready_groups() const {
  std::shared_lock hold(groups_ok_mutex_);
  std::vector<std::string> names;
  const auto& groups = catalog_.top.groups;
  for (size_t i = 0; i < groups.size() && i < groups_ok_.size(); ++i) {
    if (groups_ok_[i] == 1) names.push_back(groups[i]);
  }
  return names;
}

bool Store::pack_ok(std::uint32_t pack) const {
  std::shared_lock hold(packs_ok_mutex_);
  return pack < packs_ok_.size() && packs_ok_[pack] == 1;
}

Result<const Store::OpenPack*> Store::open_pack(std::uint32_t pack) const {
  // The index is not checked here, so `pack` must be a valid position in `pack_names`.
  std::atomic<const OpenPack*>& slot = handle_cache_[pack];
  // Acquire pairs with the release below: a filled slot shows a whole OpenPack.
  if (const OpenPack* open = slot.load(std::memory_order_acquire)) return open;
  // The mutex already orders this thread after the one that filled the slot, so the relaxed load
  // below is enough.
  std::lock_guard hold(handle_cache_mutex_);
  // Another thread may have opened it while this one waited.
  if (const OpenPack* open = slot.load(std::memory_order_relaxed)) return open;
  const std::string& name = catalog_.pack_names[pack];
  UniqueFd fd(open_file(pack_path(root_, name), O_RDONLY));
  // A failure leaves the slot null, so the next call tries again.
  if (!fd.valid()) return os_error(errno);
  const OpenPack* open = new OpenPack{std::move(fd), vopack::pack_key(name)};
  slot.store(open, std::memory_order_release);
  return open;
}

Status Store::read_at(const OpenPack& pack, std::uint64_t offset, std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // pread leaves the descriptor's file position alone, so threads can share one handle.
    const ssize_t n = ::pread(pack.file.get(), out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // The pack ends before the requested bytes do.
    if (n == 0) return fail("failed to fill whole buffer");
    done += static_cast<size_t>(n);
  }
  // The offset within the pack selects the place in the key stream, which lets any range be
  // decrypted alone.
  return vopack::crypt_at(pack.key, offset, out);
}

// The range is half-open and relative to the record: 10 to 30 of a record at offset 4096 reads 20
// bytes from 4106. The record's hash is not compared here; verify_file does that.
Result<std::string> Store::read_file(const vopack::Rec& rec, std::optional<ByteRange> range) const {
  const std::uint64_t start = range ? range->start : 0;
  const std::uint64_t end = range ? range->end : rec.size;
  auto pack = open_pack(rec.pack);
  if (!pack) return pack.take_error();
  if (start > end || end > rec.size) {
    return fail(vo::format("range {}-{} lies outside a record of {} bytes", start, end, rec.size));
  }
  if (auto inside = within_pack(rec, start, end); !inside) return inside.take_error();
  std::string bytes(end - start, '\0');
  if (bytes.empty()) return bytes;
  auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
  if (auto ok = read_at(**pack, rec.offset + start, {data, bytes.size()}); !ok) {
    return ok.take_error();
  }
  return bytes;
}

bool Store::verify_file(const vopack::Rec& rec) const {
  if (!within_pack(rec, 0, rec.size)) return false;
  auto pack = open_pack(rec.pack);
  if (!pack) return false;
  // Every byte is read into the buffer before it is used, so it is not cleared first.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(
      static_cast<size_t>(std::min(rec.size, kVerifyChunk)));
  vopack::crypto::Sha256 sha;
  // A record of 2.5 MiB takes three rounds of 1, 1 and 0.5 MiB. An empty one takes none and must
  // carry the hash of empty input.
  for (std::uint64_t done = 0; done < rec.size;) {
    const size_t n = static_cast<size_t>(std::min(rec.size - done, kVerifyChunk));
    const std::span<std::uint8_t> chunk(buffer.get(), n);
    if (!read_at(**pack, rec.offset + done, chunk)) return false;
    sha.update(chunk);
    done += n;
  }
  const auto digest = sha.finish();
  return std::equal(rec.hash.begin(), rec.hash.end(), digest.begin());
}

std::vector<MissingPack> Store::missing_grouped_packs() const {
  std::shared_lock hold(packs_ok_mutex_);
  std::vector<MissingPack> missing;
  for (size_t i = 0; i < packs_ok_.size(); ++i) {
    const std::uint16_t group = catalog_.pack_group[i];
    if (group == vopack::kNoGroup || packs_ok_[i] != 0) continue;
    // at() throws for a name the manifest does not list.
    const std::string& name = catalog_.pack_names[i];
    missing.push_back({group, name, catalog_.top.packs.at(name).size});
  }
  std::stable_sort(missing.begin(), missing.end(), [](const MissingPack& a, const MissingPack& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.name != b.name) return a.name < b.name;
    return a.size < b.size;
  });
  return missing;
}

std::optional<std::uint16_t> Store::mark_pack_ok(std::string_view name) {
  const auto& names = catalog_.pack_names;
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  const auto i = static_cast<size_t>(it - names.begin());
  {
    std::unique_lock hold(packs_ok_mutex_);
    // In memory only: no stamp is saved here.
    packs_ok_[i] = 1;
  }
  return catalog_.pack_group[i];
}

std::shared_ptr<Store> open_store(fs::path root, vopack::Catalog catalog) {
  const PackStat stat = load_packstat(root);
  std::vector<std::uint8_t> packs_ok(catalog.pack_names.size(), 0);
  // Without stamps no pack can count as intact, so all flags stay 0.
  if (!stat.empty()) {
    for (size_t i = 0; i < packs_ok.size(); ++i) {
      const std::string& name = catalog.pack_names[i];
      packs_ok[i] = pack_intact(root, stat, name, catalog.top) ? 1 : 0;
    }
  }
  auto store = std::make_shared<Store>(std::move(root), std::move(catalog), std::move(packs_ok));
  store->refresh_groups();
  return store;
}

vopack::Catalog close_store(std::shared_ptr<Store> store) {
  // The caller has to move its own reference in for the count to be 1.
  assert(store.use_count() == 1);
  // Must come before the move, since close_packs takes its slot count from `catalog_`.
  store->close_packs();
  return std::move(store->catalog_);
}

Result<vopack::Catalog> load_catalog(const fs::path& root, vopack::Top top) {
  return vopack::Catalog::load(std::move(top), [&root](std::string_view shard_id) {
    // The catalog checks every id before asking for its path, so this cannot fail here.
    auto path = index_path(root, shard_id);
    return path ? std::move(path).value() : fs::path();
  });
}

}  // namespace vo
