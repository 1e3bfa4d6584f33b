#include "vopack/name_search.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/worker_pool.h"

namespace vo::vopack {

namespace {

static_assert(std::endian::native == std::endian::little, "names are read as little-endian words");

// Ranges of at least this many names build their two halves on separate threads.
constexpr std::size_t kParallelFrom = std::size_t{1} << 14;

// The steps five levels down: 32 neighbouring nodes, eight cache lines, fetched while the
// levels above run. Measured on a million names with the nodes on huge pages, against a hash
// map's lookup: four levels 1.39-1.47 times, five 1.30-1.47, six 1.50-1.64 (its sixteen lines a
// step queue up behind each other). Only the levels below the caches cost traffic, each half a
// kilobyte a lookup.
constexpr std::size_t kAhead = 32;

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

// Builds the nodes from the names: what a probed name shares with a bound is the least of what
// the names between them share with their neighbours (the names are in order), which every step
// gets from the steps below it; the last steps compare their neighbouring names themselves, so
// that no table of what every name shares with the one before it is held beside the nodes.
struct NameSearch::Builder {
  NameSearch& search;
  NameAt name_at;
  const void* names;

  // What names lo and hi (hi >= lo, the bounds of a last step) share: in a list in order, the
  // least of what each name between them shares with the next.
  std::uint32_t least_between(std::size_t lo, std::size_t hi) const {
    if (lo == hi) return static_cast<std::uint32_t>(name_at(names, lo).size());
    return static_cast<std::uint32_t>(std::min<std::size_t>(
        common_prefix(name_at(names, lo), name_at(names, hi), 0), 0xFFFFFFFF));
  }

  // Fills step `node` (the range [base, base + size) between the bounds lo == base and hi) and
  // the steps after it; returns what lo and hi share.
  std::uint32_t build(std::size_t node, std::size_t base, std::size_t size, std::size_t hi) {
    const std::size_t lo = base;
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    // The probed name becomes the upper bound after "greater", the lower one after "not greater";
    // a range of one name has no step.
    std::uint32_t low = 0, high = 0;
    const std::size_t next = size - half;
    const auto greater = [&] {
      low = next > 1 ? build(2 * node, base, next, mid) : least_between(lo, mid);
    };
    const auto not_greater = [&] {
      high = next > 1 ? build(2 * node + 1, mid, next, hi) : least_between(mid, hi);
    };
    if (size >= kParallelFrom) {
      for_each_index(2, [&](std::size_t k) { k == 0 ? greater() : not_greater(); });
    } else {
      greater();
      not_greater();
    }
    const std::uint32_t common = std::min(low, high);
    Node& n = search.nodes()[node];
    const std::uint32_t extra = std::max(low, high) - common;
    if (extra >= kRead) {
      n.extra = kRead;
      return common;
    }
    const std::string_view probed = name_at(names, mid);
    const std::size_t at = std::max(low, high);
    const std::size_t size_read = std::min(kWindow, probed.size() - std::min(at, probed.size()));
    if (size_read > 0) std::memcpy(n.window, probed.data() + at, size_read);
    n.extra = static_cast<std::uint8_t>(extra);
    n.info = static_cast<std::uint8_t>((low > high ? kLowSide : 0) | size_read |
                                       (at + size_read < probed.size() ? kMore : 0));
    return common;
  }
};

NameSearch::NameSearch(std::size_t count, NameAt name_at, const void* names) : count_(count) {
  const unsigned steps = steps_for(count);
  if (steps == 0) return;
  // A fresh mapping reads as zero bytes, which is what an unwritten node holds: the nodes are not
  // filled up front, so that their pages are first touched by the threads that write them.
  node_count_ = std::size_t{1} << steps;
  nodes_ = MappedBytes(node_count_ * sizeof(Node));
  Builder b{*this, name_at, names};
  bounds_common_ = b.build(1, 0, count, count - 1);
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

  const Node* const nodes = this->nodes();
  const std::size_t node_count = node_count_;
  const auto* entry = static_cast<const char*>(entries);
  // The bytes that the text shares with the step's lower and upper bound, and those the bounds
  // share with each other.
  std::size_t low = first.common, high = last.common, bounds = bounds_common_;
  std::size_t base = 0, size = count_, k = 1;
  bool equal = first.equal;  // whether the name at base is the text
  bool reading = false;      // past a node without numbers: every step reads its name
  while (size > 1) {
    if (kAhead * k < node_count) {
      const char* ahead = reinterpret_cast<const char*>(nodes + kAhead * k);
      for (std::size_t i = 0; i < kAhead * sizeof(Node); i += 64) __builtin_prefetch(ahead + i);
    }
    // The result is one of the last few entries, which the search does not read.
    if (size <= 4) {
      for (std::size_t i = 0; i < size; ++i) __builtin_prefetch(entry + (base + i) * stride);
    }
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    const Node& n = nodes[k];
    if (n.extra == kRead) reading = true;
    // What the probed name shares with each bound.
    const std::size_t n_low = n.info & kLowSide ? bounds + n.extra : bounds;
    const std::size_t n_high = n.info & kLowSide ? bounds : bounds + n.extra;
    // Of the text and the probed name, one that shares fewer bytes with a bound than the other
    // differs from the bound, and so from the other, at the next byte: that decides the step.
    // Only where they share as much with both is a byte of the name needed.
    Outcome o{};
    bool tied = false;
    std::size_t tie = 0;
    if (reading) {
      o = compare_from(name_at(names, mid), text, std::min(low, high));
    } else if (low >= high) {
      if (n_low > low) {
        o = {false, false, low};
      } else if (n_low < low) {
        o = {true, false, n_low};
      } else if (n_high > high) {
        o = {true, false, high};
      } else {
        tied = true;
        tie = low;
      }
    } else if (n_high > high) {
      o = {true, false, high};
    } else if (n_high < high) {
      o = {false, false, n_high};
    } else if (n_low > low) {
      o = {false, false, low};
    } else {
      tied = true;
      tie = high;
    }
    if (tied) {
      // The window holds the name's bytes from the tie on: the first byte that differs in both
      // decides, else the one that ends first is the smaller, else the name is read on.
      const std::size_t window = n.info & kSizeMask;
      const std::size_t text_left = text.size() - tie;
      const std::size_t both = std::min(window, text_left);
      std::uint8_t t[kWindow] = {};
      if (both > 0) std::memcpy(t, text.data() + tie, both);
      std::size_t j = both;  // the first byte in which they differ, within `both`
      // Two words, bytes 0-7 and 6-13: the first differing byte in memory order is the lowest
      // one of a little-endian word.
      for (const std::size_t from : {std::size_t{0}, kWindow - 8}) {
        std::uint64_t a, b;
        std::memcpy(&a, n.window + from, 8);
        std::memcpy(&b, t + from, 8);
        if (a != b) {
          j = std::min(j, from + static_cast<std::size_t>(std::countr_zero(a ^ b)) / 8);
          break;
        }
      }
      if (j < both) {
        o = {n.window[j] > t[j], false, tie + j};
      } else if (both < window) {
        o = {true, false, tie + both};  // the text ends within the window: the name is longer
      } else if (!(n.info & kMore)) {
        o = {false, text_left == window, tie + window};  // the name ends: the text or shorter
      } else if (text_left == window) {
        o = {true, false, tie + window};  // the text ends here, the name goes on
      } else {
        o = compare_from(name_at(names, mid), text, tie + window);
      }
    }
    if (o.greater) {
      high = o.common;
      bounds = n_low;
      k = 2 * k;
    } else {
      base = mid;
      low = o.common;
      equal = o.equal;
      bounds = n_high;
      k = 2 * k + 1;
    }
    size -= half;
  }
  return equal ? base : kNone;
}

}  // namespace vo::vopack
