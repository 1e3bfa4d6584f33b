// TextIndex: an open-addressing map from texts to 32-bit positions, for the catalog's load. The
// load looks up a pack once or twice and a stamp once per record, among a few hundred distinct
// texts: a cheap hash of whole words with linear probing costs a fraction of the standard map's
// lookup. It owns no text: its keys view texts that must outlive it.
//
// Thread safety: one owner's; find is const and may run on several threads at once while nothing
// assigns (the load's pack positions are read so by every thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vo::vopack {

class TextIndex {
 public:
  // Room for about `expected` keys before it grows.
  explicit TextIndex(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    slots_.resize(capacity);
  }

  // The position stored for `key`, or null. Valid until the next assign.
  const std::uint32_t* find(std::string_view key) const {
    const Slot& s = slots_[probe(key)];
    return s.used ? &s.value : nullptr;
  }

  // Stores `value` for `key`, replacing what an earlier call stored for it. `key` must outlive
  // the index.
  void assign(std::string_view key, std::uint32_t value) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    Slot& s = slots_[probe(key)];
    if (!s.used) {
      s = {key, 0, true};
      ++size_;
    }
    s.value = value;
  }

 private:
  struct Slot {
    std::string_view key;
    std::uint32_t value = 0;
    bool used = false;
  };

  // Each word is folded in by an odd multiplication (a bijection), and the murmur3 finaliser
  // spreads every bit over the low bits that pick the slot.
  static std::uint64_t hash(std::string_view key) {
    constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15;
    std::uint64_t h = key.size() * kMul;
    const char* p = key.data();
    std::size_t n = key.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * kMul;
    }
    if (n > 0) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = (h ^ w) * kMul;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccd;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53;
    return h ^ (h >> 33);
  }

  // The slot of `key`, or the free slot where it would go.
  std::size_t probe(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(key) & mask;
    while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_ = 0;
    for (const Slot& s : old) {
      if (s.used) assign(s.key, s.value);
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, at most half used
  std::size_t size_ = 0;     // the used slots
};

}  // namespace vo::vopack
