// The catalog: the in-memory index of one release, every stored file of the manifest's shards as
// a record that says in which pack the file lies, where, how long it is, its digest, its version
// stamp and its fallback copy.
//
// Thread safety: a Catalog is built once by Catalog::load on the calling thread, which shares
// nothing until it returns; afterwards it is immutable and read by any number of threads at once
// without locks (request threads, the HD downloader, the check thread, parallel verification).
// Nobody changes a Catalog, or any of its records, after load returns.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vopack/manifest.h"
#include "vopack/name_search.h"

namespace vo::vopack {

class Catalog;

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

// One stored file. A fallback record (`alt`) has an empty name, its own offset, size, hash and
// pack, the stamp and kind of its main record, and no fallback of its own.
struct Rec {
  RecName name;                         // path as the shard gives it; "" in a fallback record
  std::uint64_t offset = 0;             // byte offset inside the pack file
  std::uint64_t size = 0;               // length in bytes
  std::array<std::uint8_t, 16> hash{};  // first 16 bytes of the SHA-256 of the deciphered file
  std::unique_ptr<Rec> alt;             // the fallback copy in another pack, if any
  std::uint32_t pack = 0;               // index into Catalog::pack_names and Catalog::pack_group
  std::uint32_t stamp = 0;              // index into Catalog::stamps
  char kind = 'u';  // first byte of the entry's kind text; 'u' when it was empty
};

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
  std::vector<Rec> recs;                  // sorted by name (bytes, shorter first); equal names in
                                          // shard order
  std::vector<std::string> stamps;        // distinct stamp texts; entry 0 is ""

  // Builds the catalog of `top` from the shard index files at index_path_of(id). The first
  // failure ends the load with its text; nothing of a partial catalog is kept.
  static Result<Catalog> load(Top top, const IndexPathOf& index_path_of);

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
  // Copies `name` into the name storage.
  RecName store_name(std::string_view name);

  std::map<std::string, std::uint16_t, std::less<>> group_positions_;  // see group_position

  // Blocks of names laid end to end in shard order; they never move, so the catalog can.
  std::vector<std::unique_ptr<char[]>> name_blocks_;
  char* block_next_ = nullptr;  // where the next name goes in the open block
  std::size_t block_free_ = 0;  // bytes left there

  // get's search over the names of recs, prepared by load once the records are in order.
  NameSearch search_;
};

}  // namespace vo::vopack
