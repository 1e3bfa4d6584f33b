// The search of Catalog::get: a binary search over a sorted list of names (bytes, shorter first
// when one is a prefix of the other), made cheap for large lists.
//
// The search is the catalog's own: base = 0 and size = the count; while size > 1, half = size / 2,
// mid = base + half, base = mid when the name at mid is not greater than the text, size -= half;
// then the name at base is the result when it equals the text (so of several equal names the last
// one is found). Its probes depend only on the outcomes so far, so they form a binary tree fixed by
// the count: a step reached by the same outcomes always probes the same name, between the same two
// bounds, the nearest probed names known not to be greater (lo) and greater (hi) than the text.
// NameSearch keeps that tree in breadth-first order, one 16-byte node per step, so that the
// steps a few levels down lie in neighbouring cache lines, fetched while the levels above run. A
// node holds what the binary search with common prefixes (Manber and Myers) needs: how many bytes
// the probed name shares with lo and with hi (the smaller of the two is what lo and hi share, which
// the search carries from step to step; the node holds the larger as the difference), and the
// fourteen bytes of the probed name that follow the larger. The search keeps how many bytes the
// text shares with lo and hi, and most steps are decided from those numbers alone, without reading
// the probed name; where the numbers tie, the fourteen bytes decide, and only when those agree too
// is the name itself read. The last step has its nodes too, so a search that ends on a name whose
// end lies within its fourteen bytes never reads a name but the first and the last, which stay in
// the cache. The outcome of every step, and so the result, is that of the plain search. The price
// is memory: one node per step of the tree, between n and 2n nodes for n names (16.8 bytes per name
// for a million or four million names); where a node cannot hold its numbers (names that share more
// than 254 bytes beyond their bounds), the search reads the names from that step on.
//
// Thread safety: built once by the constructor, which builds large lists on the worker pool's
// threads (so name_at is called from several threads at once); find is const and may run on any
// number of threads at once. The names must stay as they were when it was built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vopack/mapped_memory.h"

namespace vo::vopack {

class NameSearch {
 public:
  // The name at position i of the list that `names` stands for.
  using NameAt = std::string_view (*)(const void* names, std::size_t i);

  NameSearch() = default;

  // Prepares the search over `count` names in name order, read through name_at(names, i).
  NameSearch(std::size_t count, NameAt name_at, const void* names);

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The position of the last name equal to `text` byte for byte, or kNone. name_at and names must
  // give the list it was built over. The entries of the last few candidates, `stride` bytes apart
  // from `entries` (the caller's records), are fetched into the cache ahead of the result, as the
  // caller reads the one found next. No allocation.
  std::size_t find(std::string_view text, NameAt name_at, const void* names, const void* entries,
                   std::size_t stride) const;

 private:
  // One step: `extra` is how many more bytes the probed name shares with one bound than with the
  // other (kRead where that does not fit, or where no name was probed); `info` says which bound
  // that is (kLowSide: lo) and how many of the name's bytes follow in `window` (kSizeMask), and
  // whether the name goes on after them (kMore).
  struct Node {
    std::uint8_t extra = 0;
    std::uint8_t info = 0;
    std::uint8_t window[14] = {};  // zero bytes after the name's
  };
  static_assert(sizeof(Node) == 16 && std::is_trivially_copyable_v<Node>);
  static constexpr std::uint8_t kRead = 255;
  static constexpr std::uint8_t kLowSide = 0x80;
  static constexpr std::uint8_t kMore = 0x10;
  static constexpr std::uint8_t kSizeMask = 0x0F;
  static constexpr std::size_t kWindow = 14;

  struct Builder;

  std::size_t count_ = 0;
  std::uint32_t bounds_common_ = 0;  // what the first and the last name share
  // Node k (from 1) is a step; its successors are 2k (the name was greater) and 2k + 1 (it was
  // not). Entry 0 is unused. As many levels as a search of count_ names has steps.
  MappedBytes nodes_;
  std::size_t node_count_ = 0;
  Node* nodes() const { return reinterpret_cast<Node*>(nodes_.data()); }
};

}  // namespace vo::vopack
