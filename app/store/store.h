// The opened content store: the content root, the catalog of the installed release, the open
// pack files, and the readiness flags of every pack (verified intact) and every HD group (all its
// packs intact).
//
// Thread safety: a Store is shared read-mostly through std::shared_ptr between the application,
// the game, the HD downloader and the request threads; every member function may be called from
// any thread at once, by a caller that holds the Store for the time of the call. Only the flags
// and the cache of open files change after open_store:
//   - `handle_cache_` is a table of one slot per pack that a read looks up without a lock; a slot
//     is filled once, on the first successful open of its pack, under `handle_cache_mutex_`, which
//     is held for nothing but that open and key derivation, never during a read and never with
//     another lock. A filled slot never changes until the Store is destroyed (or closed by
//     close_store, which its one holder calls);
//   - `packs_ok_` and `groups_ok_` are guarded by reader-writer locks, always taken pack flags
//     first, then group flags (refresh_groups is the only place that holds both).
// The Store owns its open pack files and closes them when it is destroyed, that is when the last
// handle to it goes, or when close_store takes its catalog back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vopack/catalog.h"
#include "vopack/pack_cipher.h"

namespace vo {

namespace fs = std::filesystem;

// A byte range of a record, relative to its first byte, end exclusive.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// A grouped pack that is not yet intact.
struct MissingPack {
  std::uint16_t group = 0;
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const MissingPack&) const = default;
};

class Store {
 public:
  // Use open_store.
  Store(fs::path root, vopack::Catalog catalog, std::vector<std::uint8_t> packs_ok);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const fs::path& root() const { return root_; }
  const vopack::Catalog& catalog() const { return catalog_; }

  // Recomputes the group flags from the pack flags: a group is ready when every pack of it is.
  void refresh_groups();

  // Whether group position `group` is ready; kNoGroup (base content) always is, without a lock.
  // A position past the manifest's groups is not.
  bool group_ready(std::uint16_t group) const;

  // Names of the ready groups, in the manifest's order.
  std::vector<std::string> ready_groups() const;

  // Whether pack index `pack` is flagged intact (false for an index past the packs).
  bool pack_ok(std::uint32_t pack) const;

  // The deciphered bytes of `rec` (a main or fallback record of this catalog), whole or the
  // `range` of it. Errors: the system's text for an open or read failure, "failed to fill whole
  // buffer" when the pack ends first, a text for a range outside the record, and (kIntegrity,
  // before anything is read) a text for a record whose bytes would end past 2^38, the largest pack
  // the cipher allows.
  Result<std::string> read_file(const vopack::Rec& rec,
                                std::optional<ByteRange> range = std::nullopt) const;

  // Whether the record's deciphered bytes match its hash; false when they cannot be read or would
  // end past the largest pack. Works through a bounded buffer, whatever the record's size.
  bool verify_file(const vopack::Rec& rec) const;

  // The grouped packs not flagged intact, by group position, then name.
  std::vector<MissingPack> missing_grouped_packs() const;

  // Flags the named pack intact and gives its group position; none for an unknown name. The
  // groups are not recomputed: call refresh_groups.
  std::optional<std::uint16_t> mark_pack_ok(std::string_view name);

 private:
  // An open pack file and its key.
  struct OpenPack;

  // The pack's open file and key, opened on its first use; the system's error when it cannot be
  // opened (nothing is kept then, so the next call tries again).
  Result<const OpenPack*> open_pack(std::uint32_t pack) const;
  // Reads and deciphers pack bytes [offset, offset + out.size()) into `out`.
  static Status read_at(const OpenPack& pack, std::uint64_t offset, std::span<std::uint8_t> out);

  friend vopack::Catalog close_store(std::shared_ptr<Store> store);

  // Closes the open pack files and empties their slots; the Store must be held alone.
  void close_packs();

  const fs::path root_;
  vopack::Catalog catalog_;  // unchanged while the Store is open; close_store gives it back

  // Serialises the first opens of packs, so that each pack is opened and its key derived once.
  mutable std::mutex handle_cache_mutex_;
  // One slot per pack in pack_names order: null until the pack's first successful open, then its
  // OpenPack (owned by the Store), set once with release order under handle_cache_mutex_ and read
  // with acquire order without a lock.
  const std::unique_ptr<std::atomic<const OpenPack*>[]> handle_cache_;

  mutable std::shared_mutex packs_ok_mutex_;
  // One byte per pack in pack_names order: 1 = verified intact. Only ever goes from 0 to 1.
  std::vector<std::uint8_t> packs_ok_;

  mutable std::shared_mutex groups_ok_mutex_;
  // One byte per group of the manifest: 1 = every pack of the group was intact at the last refresh.
  std::vector<std::uint8_t> groups_ok_;
};

// Opens the store of `catalog` below `root`: pack flags from state/packstat.json and the files'
// metadata (no pack is read), group flags derived from them. Cannot fail.
std::shared_ptr<Store> open_store(fs::path root, vopack::Catalog catalog);

// Closes `store`, which the caller holds alone (no other handle, no call in progress): its open
// pack files close, and its catalog comes back unchanged, for a new store that opens the pack
// files afresh without building the catalog again.
vopack::Catalog close_store(std::shared_ptr<Store> store);

// Catalog::load with the shard index files below <root>/state/index.
Result<vopack::Catalog> load_catalog(const fs::path& root, vopack::Top top);

}  // namespace vo
