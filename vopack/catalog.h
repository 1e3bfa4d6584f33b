// The catalog: the in-memory index of one release, every stored file of the manifest's shards as
// a record that says in which pack the file lies, where, how long it is, its digest, its version
// stamp and its fallback copy.
//
// Thread safety: a Catalog is built once by Catalog::load, which decodes its shards on the worker
// pool but shares nothing with other threads of the caller until it returns; afterwards it is
// immutable and read by any number of threads at once without locks (request threads, the HD
// downloader, the check thread, parallel verification). Nobody changes a Catalog, or any of its
// records, after load returns. A DecodedShards is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "vopack/manifest.h"
#include "vopack/mapped_memory.h"
#include "vopack/name_search.h"

namespace vo::vopack {

class Catalog;
class DecodedShards;

// The name of a record: an immutable text of exactly its size, kept in its catalog's name storage
// as [u32 length][bytes] and referred to by one pointer. Valid as long as its catalog lives. The
// empty text refers to nothing.
class RecName {
 public:
  RecName() = default;

  std::string_view view() const {
    if (block_ == nullptr) return {};
    std::uint32_t size;
    std::memcpy(&size, block_, sizeof size);
    return {block_ + sizeof size, size};
  }
  operator std::string_view() const { return view(); }  // NOLINT: a text wherever one is read
  std::size_t size() const { return view().size(); }
  bool empty() const { return block_ == nullptr; }
  friend bool operator==(const RecName& a, std::string_view b) { return a.view() == b; }

 private:
  friend class Catalog;
  explicit RecName(const char* block) : block_(block) {}
  const char* block_ = nullptr;
};

// The group position of a pack without a (known) group.
inline constexpr std::uint16_t kNoGroup = 0xFFFF;

struct Rec;

// The fallback record of a record, kept in its catalog's storage beside the names (no allocation
// of its own); read like the pointer it is, null when there is none. Valid as long as its catalog
// lives.
class AltRec {
 public:
  AltRec() = default;
  const Rec* get() const { return rec_; }
  explicit operator bool() const { return rec_ != nullptr; }
  const Rec& operator*() const { return *rec_; }
  const Rec* operator->() const { return rec_; }
  friend bool operator==(const AltRec& a, std::nullptr_t) { return a.rec_ == nullptr; }

 private:
  friend class Catalog;
  explicit AltRec(Rec* rec) : rec_(rec) {}
  Rec* rec_ = nullptr;
};

// One stored file. A fallback record (`alt`) has an empty name, its own offset, size, hash and
// pack, the stamp and kind of its main record, and no fallback of its own. Copied as plain bytes:
// its name and fallback refer into the catalog.
struct Rec {
  RecName name;                         // path as the shard gives it; "" in a fallback record
  std::uint64_t offset = 0;             // byte offset inside the pack file
  std::uint64_t size = 0;               // length in bytes
  std::array<std::uint8_t, 16> hash{};  // first 16 bytes of the SHA-256 of the deciphered file
  AltRec alt;                           // the fallback copy in another pack, if any
  std::uint32_t pack = 0;               // index into Catalog::pack_names and Catalog::pack_group
  std::uint32_t stamp = 0;              // index into Catalog::stamps
  char kind = 'u';  // first byte of the entry's kind text; 'u' when it was empty
};

// The memory of a catalog's records: a mapping of its own (see mapped_memory.h). A list that
// grows leaves its new records unwritten, for the load, which writes every one side by side.
template <class T>
struct RecAllocator : MappedAllocator<T> {
  using MappedAllocator<T>::MappedAllocator;
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using RecList = std::vector<Rec, RecAllocator<Rec>>;

// The most shard text a load holds at once, inflated and not yet parsed, with `threads` worker
// threads: a shard for every thread (kMaxShardText at the least), within a bound that does not
// grow with the cores.
std::size_t text_in_flight(std::size_t threads);

// The directory key of a path: the part before its second "/", or the whole path when it holds
// fewer than two ("assets/maps2/m/f" gives "assets/maps2", "a//b" gives "a/").
std::string_view dir_key(std::string_view path);

class Catalog {
 public:
  // Maps a shard id to the path of its shard index file.
  using IndexPathOf = std::function<std::filesystem::path(std::string_view shard_id)>;

  Top top;                                // the manifest, taken over whole
  std::vector<std::string> pack_names;    // keys of top.packs in map order; position = pack index
  std::vector<std::uint16_t> pack_group;  // per pack: position in top.groups, or kNoGroup
  RecList recs;                           // sorted by name (bytes, shorter first); equal names in
                                          // shard order
  std::vector<std::string> stamps;        // distinct stamp texts; entry 0 is ""

  // Builds the catalog of `top` from the shard index files at index_path_of(id), several shards
  // at a time on the worker pool (as many as its threads, within a bound on the shard text held
  // at once), each shard's records joining the catalog in shard order as soon as those before
  // them have. A shard that `ahead` holds (decoded against the same packs) is taken out of it
  // instead of being read again. index_path_of is called on the calling thread only, in shard
  // order, for the shards to read. The failure reported is the one a load of one shard after
  // another meets first: that of the earliest failing shard in manifest order, and within it a
  // malformed document before its first bad entry; nothing of a partial catalog is kept.
  static Result<Catalog> load(Top top, const IndexPathOf& index_path_of,
                              DecodedShards* ahead = nullptr);

  // The record whose name equals `name` byte for byte (the last of several), or null. Binary
  // search over the sorted names (see name_search.h); no allocation.
  const Rec* get(std::string_view name) const;

  // The stamp text of a main record of this catalog: for kind 'a', top.dirs at dir_key(name)
  // ("" when absent); otherwise stamps[rec.stamp].
  std::string_view stamp(const Rec& rec) const;

  // The position that stands for the group named `name`: its last position in top.groups (a name
  // listed twice stands for its later position); kNoGroup when top.groups does not list it.
  std::uint16_t group_position(std::string_view name) const;

  // The group position of a record's pack (kNoGroup for none). `rec` must belong to this catalog.
  std::uint16_t group_of(const Rec& rec) const { return pack_group[rec.pack]; }

  // The name of a record's pack. `rec` must belong to this catalog.
  const std::string& pack_name(const Rec& rec) const { return pack_names[rec.pack]; }

 private:
  friend class DecodedShards;
  struct Part;       // the records of a shard or a stretch of one, as one thread builds them
  struct ShardLoad;  // one shard of a load, from its file to its sorted records
  struct Loader;     // the threads of a load and the shards they read (all in catalog.cpp)

  // The phases of load, in order (catalog.cpp).
  //
  // Fills pack_names, group_positions_ and pack_group from top.
  void number_packs_and_groups();
  // Takes each shard's records out of `ahead` when it holds them for the same packs, else asks
  // index_path_of for its file, up to the first shard that fails whatever follows it; returns
  // the number of shards that matter.
  std::size_t take_decoded_or_locate_shards(const IndexPathOf& index_path_of, DecodedShards* ahead,
                                            std::vector<ShardLoad>& shards,
                                            std::vector<std::filesystem::path>& paths);
  static void sort_shards_decoded_ahead(std::vector<ShardLoad>& shards, std::size_t end);
  // The failure of the earliest failing shard before `end`, or null.
  static const Error* earliest_failure(const std::vector<ShardLoad>& shards, std::size_t end);
  // Takes the blocks that the records' names and fallback records lie in.
  void adopt_name_blocks(Loader& loader);
  // Makes recs every record of the load in name order, equal names in shard order.
  void put_records_in_name_order(Loader& loader);
  // Takes the stamp texts of the load, each at the position its records give.
  void take_stamps(Loader& loader);

  static RecName name_at(const char* block) { return RecName(block); }
  static AltRec alt_at(Rec* rec) { return AltRec(rec); }

  std::map<std::string, std::uint16_t, std::less<>> group_positions_;  // see group_position

  // Blocks of the names and fallback records, each shard's laid end to end; they never move, so
  // the catalog can.
  std::vector<MappedBytes> blocks_;

  // get's search over the names of recs, prepared by load once the records are in order.
  NameSearch search_;
};

// Shard files decoded ahead of the Catalog::load that takes them: the check decodes every shard
// file it obtains to check it before writing it, and keeps what it decoded here so that the
// catalog build does not inflate and parse the same file again. Holds each shard's records, names
// and stamps (about what the catalog will hold for them), never the shard's text.
class DecodedShards {
 public:
  // Records are decoded against the packs of `top`; a load of a manifest with other packs
  // ignores them.
  explicit DecodedShards(const Top& top);
  ~DecodedShards();
  DecodedShards(DecodedShards&&) noexcept;
  DecodedShards& operator=(DecodedShards&&) noexcept;

  // Decodes the bytes of shard file `id` as shard_decode does and fails as it does, with its
  // texts; on success keeps the shard's records for the next load (replacing what was kept for
  // the same id). The entries' own checks (known packs, hex digests) belong to the load, as
  // they do when it reads the file: the load that takes the shard reports them.
  Status decode(std::string_view id, std::string_view bytes);

  // The number of shards held.
  std::size_t size() const;

 private:
  friend class Catalog;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vo::vopack
