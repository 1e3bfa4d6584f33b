// The search of Catalog::get: a binary search over a sorted list of names (bytes, shorter first
// when one is a prefix of the other), made cheap for large lists.
//
// The search is the catalog's own: base = 0 and size = the count; while size > 1, half = size / 2,
// mid = base + half, base = mid when the name at mid is not greater than the text, size -= half;
// then the name at base is the result when it equals the text (so of several equal names the last
// one is found). Its probes depend only on the outcomes so far, so they form a binary tree fixed by
// the count: a step reached by the same outcomes always probes the same name, between the same two
// bounds, the nearest probed names known not to be greater (lo) and greater (hi) than the text.
// NameSearch keeps that tree in breadth-first order, one 24-byte node per step, with what the
// binary search with common prefixes (Manber and Myers) needs: how many bytes the probed name
// shares with lo and with hi. The search keeps how many the text shares with them, and most steps
// are then decided from those numbers alone, without reading the probed name; where the numbers
// tie, the sixteen bytes of the probed name stored at the tie decide, and only when those agree
// too is the name itself read. Nodes are fetched a few levels ahead, so a step costs a few
// compares in the cache instead of reading a name at a random place in memory. The outcome of
// every step, and so the result, is that of the plain search. The price is memory: the last step
// of every search reads its name, so it has no node, and a search of n names has between n/2 and
// n nodes (12 to 24 bytes per name; 12.6 for a million).
//
// Thread safety: built once by the constructor, which builds large lists on oneTBB's threads (so
// name_at is called from several threads at once); find is const and may run on any number of
// threads at once. The names must stay as they were when it was built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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
  // One step. `low` and `high` are the bytes that the probed name shares with the step's lo and
  // hi bounds; `window` holds its bytes from the larger of the two on, as many as 16 go
  // (window_size of them), as two big-endian numbers padded with zero bytes. A window_size of
  // kRead marks a step whose numbers do not fit: the probed name is read there.
  struct Node {
    std::uint64_t window[2] = {0, 0};
    std::uint32_t low = 0;
    std::uint32_t high : 27 = 0;
    std::uint32_t window_size : 5 = 0;
  };
  static constexpr std::uint32_t kRead = 31;
  static constexpr std::uint32_t kMaxHigh = (std::uint32_t{1} << 27) - 1;

  // Fills step `node` and the steps after it: the range [base, base + size) between the bounds
  // lo and hi, which share `bounds_common` bytes.
  void build(std::size_t node, std::size_t base, std::size_t size, std::size_t lo, std::size_t hi,
             std::size_t bounds_common, const std::vector<std::string_view>& names);

  std::size_t count_ = 0;
  // Node k (from 1) is a step; its successors are 2k (the name was greater) and 2k + 1 (it was
  // not). Entry 0 is unused. As many levels as a search of count_ names has steps.
  std::vector<Node> nodes_;
};

}  // namespace vo::vopack
