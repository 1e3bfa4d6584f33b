#include "vopack/name_search.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vopack/worker_pool.h"

namespace vo::vopack {

namespace {

static_assert(std::endian::native == std::endian::little, "names are read as little-endian words");

// Ranges of at least this many names build their two halves on separate threads: a million names
// take about 55 ms on one core, which would add to every catalog load.
constexpr std::size_t kParallelFrom = std::size_t{1} << 14;

// The number of bytes at the start of `a` and `b` that agree, known to be at least `from`.
std::size_t common_prefix(std::string_view a, std::string_view b, std::size_t from) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = std::min(from, n);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    // The first differing byte in memory order is the lowest one of a little-endian word.
    if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Bytes [from, from + 8) of `s`, as far as they go, as a big-endian number padded with zero
// bytes; `size_read` gets how many there were. One load of eight bytes inside `s` wherever it
// holds eight.
std::uint64_t read_window(std::string_view s, std::size_t from, std::uint32_t& size_read) {
  const std::size_t at = std::min(from, s.size());
  const std::size_t n = std::min<std::size_t>(8, s.size() - at);
  size_read = static_cast<std::uint32_t>(n);
  std::uint64_t w = 0;
  if (n == 8) {
    std::memcpy(&w, s.data() + at, 8);
  } else if (n > 0 && s.size() >= 8) {
    // The last eight bytes, less the ones before `at` (the low ones of a little-endian word).
    std::memcpy(&w, s.data() + s.size() - 8, 8);
    w >>= 8 * (8 - n);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      w |= std::uint64_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
    }
  }
  return __builtin_bswap64(w);
}

// The number of steps of a search over `count` names.
unsigned steps_for(std::size_t count) {
  unsigned steps = 0;
  for (std::size_t size = count; size > 1; size -= size / 2) ++steps;
  return steps;
}

// Where a probed name stands against the searched text in name order.
struct Outcome {
  bool greater;        // the name comes after the text
  bool equal;          // the name is the text
  std::size_t common;  // the bytes they share at the start
};

// Compares `stored` with `text`, known to agree on their first `from` bytes.
Outcome compare_from(std::string_view stored, std::string_view text, std::size_t from) {
  const std::size_t common = common_prefix(stored, text, from);
  if (common < stored.size() && common < text.size()) {
    return {static_cast<unsigned char>(stored[common]) > static_cast<unsigned char>(text[common]),
            false, common};
  }
  return {stored.size() > text.size(), stored.size() == text.size(), common};
}

}  // namespace

NameSearch::NameSearch(std::size_t count, NameAt name_at, const void* names) : count_(count) {
  const unsigned steps = steps_for(count);
  if (steps <= 1) return;
  nodes_.resize(std::size_t{1} << (steps - 1));
  // Each step reads its name and both bounds: from one compact list, taken in a single pass.
  std::vector<std::string_view> all(count);
  const auto fill = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i != to; ++i) all[i] = name_at(names, i);
  };
  if (count >= kParallelFrom) {
    const std::size_t pieces = (count + kParallelFrom - 1) / kParallelFrom;
    for_each_index(pieces, [&](std::size_t k) {
      fill(k * kParallelFrom, std::min(count, (k + 1) * kParallelFrom));
    });
  } else {
    fill(0, count);  // a small catalog is built on the calling thread alone
  }
  // find compares the text with the first and the last name before the first step.
  build(1, 0, count, 0, count - 1, common_prefix(all.front(), all.back(), 0), all);
}

void NameSearch::build(std::size_t node, std::size_t base, std::size_t size, std::size_t lo,
                       std::size_t hi, std::size_t bounds_common,
                       const std::vector<std::string_view>& names) {
  // Depth first, so that the names of neighbouring steps are read close together.
  if (size <= 2) return;
  const std::size_t half = size / 2;
  const std::size_t mid = base + half;
  const std::string_view probed = names[mid];
  // The probed name lies between the bounds, so it shares with each at least what they share.
  const std::size_t low = common_prefix(names[lo], probed, bounds_common);
  const std::size_t high = common_prefix(probed, names[hi], bounds_common);
  Node& n = nodes_[node];
  if (high > kMaxHigh) {
    n.window_size = kRead;
  } else {
    std::uint32_t first_read, second_read;
    const std::size_t at = std::max(low, high);
    n.window[0] = read_window(probed, at, first_read);
    n.window[1] = read_window(probed, at + 8, second_read);
    n.low = static_cast<std::uint32_t>(low);
    n.high = static_cast<std::uint32_t>(high);
    n.window_size = first_read + second_read;
  }
  // The probed name becomes the upper bound after "greater", the lower one after "not greater".
  // The two successors fill disjoint subtrees of nodes, so large ones are built at once.
  const auto greater = [&] { build(2 * node, base, size - half, lo, mid, low, names); };
  const auto not_greater = [&] { build(2 * node + 1, mid, size - half, mid, hi, high, names); };
  if (size >= kParallelFrom) {
    for_each_index(2, [&](std::size_t k) { k == 0 ? greater() : not_greater(); });
  } else {
    greater();
    not_greater();
  }
}

std::size_t NameSearch::find(std::string_view text, NameAt name_at, const void* names,
                             const void* entries, std::size_t stride) const {
  if (count_ == 0) return kNone;
  const Outcome first = compare_from(name_at(names, 0), text, 0);
  if (count_ == 1) return first.equal ? 0 : kNone;
  // A text before the first name, or at or after the last one, ends as the steps would end it:
  // every name is greater (none is found), or none is (the last name is, when it is the text).
  if (first.greater) return kNone;
  const Outcome last = compare_from(name_at(names, count_ - 1), text, 0);
  if (!last.greater) return last.equal ? count_ - 1 : kNone;

  const Node* const nodes = nodes_.data();
  const std::size_t node_count = nodes_.size();
  const auto* entry = static_cast<const char*>(entries);
  // The bytes that the text shares with the step's lower and upper bound.
  std::size_t low = first.common, high = last.common;
  std::size_t base = 0, size = count_, k = 1;
  bool equal = first.equal;  // whether the name at base is the text
  while (size > 1) {
    // The steps three levels down are 8 neighbouring nodes: fetched while these levels run.
    if (8 * k < node_count) {
      const char* ahead = reinterpret_cast<const char*>(nodes + 8 * k);
      constexpr std::size_t kSpan = 8 * sizeof(Node);
      for (std::size_t i = 0; i < kSpan; i += 64) __builtin_prefetch(ahead + i);
      __builtin_prefetch(ahead + kSpan - 1);
    }
    // The result is one of the last few entries, which the search does not read.
    if (size <= 4) {
      for (std::size_t i = 0; i < size; ++i) __builtin_prefetch(entry + (base + i) * stride);
    }
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    const Node& n = size == 2 ? nodes[0] : nodes[k];
    // Of the text and the probed name, one that shares fewer bytes with a bound than the other
    // differs from the bound, and so from the other, at the next byte: that decides the step.
    // Only where they share as much with both is a byte of the name needed.
    Outcome o{};
    bool tied = false;
    std::size_t tie = 0;
    if (size == 2 || n.window_size == kRead) {
      o = compare_from(name_at(names, mid), text, std::min(low, high));
    } else if (low >= high) {
      if (n.low > low) {
        o = {false, false, low};
      } else if (n.low < low) {
        o = {true, false, n.low};
      } else if (n.high > high) {
        o = {true, false, high};
      } else {
        tied = true;
        tie = low;
      }
    } else if (n.high > high) {
      o = {true, false, high};
    } else if (n.high < high) {
      o = {false, false, n.high};
    } else if (n.low > low) {
      o = {false, false, low};
    } else {
      tied = true;
      tie = high;
    }
    if (tied) {
      bool decided = false;
      // The window of the name starts at the tie, in two words: the first byte that differs in
      // both decides, else the one that ends first is the smaller, else the name is read on.
      for (std::size_t part = 0; part < 2 && !decided; ++part) {
        const std::size_t at = tie + 8 * part;
        const std::uint32_t name_left = n.window_size > 8 * part ? n.window_size - 8 * part : 0;
        std::uint32_t size_read;
        const std::uint64_t key = read_window(text, at, size_read);
        const std::uint32_t both = std::min<std::uint32_t>(size_read, std::min(name_left, 8u));
        const std::uint64_t diff = n.window[part] ^ key;
        const auto first_diff = static_cast<std::uint32_t>(std::countl_zero(diff)) / 8;
        if (diff != 0 && first_diff < both) {
          o = {n.window[part] > key, false, at + first_diff};
          decided = true;
        } else if (both < 8) {
          o = {name_left > size_read, name_left == size_read, at + both};
          decided = true;
        }
      }
      if (!decided) o = compare_from(name_at(names, mid), text, tie + 16);
    }
    if (o.greater) {
      high = o.common;
      k = 2 * k;
    } else {
      base = mid;
      low = o.common;
      equal = o.equal;
      k = 2 * k + 1;
    }
    size -= half;
  }
  return equal ? base : kNone;
}

}  // namespace vo::vopack
