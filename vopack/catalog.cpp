#include "vopack/catalog.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"
#include "vopack/shard.h"

namespace vo::vopack {

namespace {

// Group positions are 16-bit and 0xFFFF means "no group".
constexpr std::size_t kMaxGroups = 65535;

// Names are stored end to end in blocks of this size.
constexpr std::size_t kNameBlockBytes = std::size_t{1} << 20;

// The shard counts only size a reservation, and a manifest may overstate them: never reserve
// more records than this up front (64 B each: 256 MiB); past it the list grows as it fills.
constexpr std::uint64_t kMaxReservedRecs = std::uint64_t{1} << 22;

// An open-addressing map from texts to 32-bit positions. The load looks up a pack once or twice
// and a stamp once per record, among a few hundred distinct texts: a cheap hash of whole words
// with linear probing costs a fraction of the standard map's lookup. Keys view texts that outlive
// the index.
class TextIndex {
 public:
  explicit TextIndex(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    slots_.resize(capacity);
  }

  // The position stored for `key`, or null.
  const std::uint32_t* find(std::string_view key) const {
    const Slot& s = slots_[probe(key)];
    return s.used ? &s.value : nullptr;
  }

  // Stores `value` for `key`, replacing what an earlier call stored for it.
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

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

Error unknown_pack(std::string_view name, std::string_view pack) {
  return fail(vo::format("{}: unknown pack {}", name, pack));
}

Error bad_hash(std::string_view name) {
  return fail(vo::format("{}: bad hash", name));
}

bool name_less(const Rec& a, const Rec& b) {
  return a.name.view() < b.name.view();
}

std::string_view rec_name_at(const void* recs, std::size_t i) {
  return static_cast<const Rec*>(recs)[i].name.view();
}

}  // namespace

RecName Catalog::store_name(std::string_view name) {
  if (name.empty()) return RecName();
  if (name.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("record name longer than 4 GiB");
  }
  const auto size = static_cast<std::uint32_t>(name.size());
  const std::size_t need = sizeof size + name.size();
  char* at;
  if (need > kNameBlockBytes / 4) {
    // A long name gets a block of its own; the open block keeps its room.
    name_blocks_.push_back(std::make_unique_for_overwrite<char[]>(need));
    at = name_blocks_.back().get();
  } else {
    if (need > block_free_) {
      name_blocks_.push_back(std::make_unique_for_overwrite<char[]>(kNameBlockBytes));
      block_next_ = name_blocks_.back().get();
      block_free_ = kNameBlockBytes;
    }
    at = block_next_;
    block_next_ += need;
    block_free_ -= need;
  }
  std::memcpy(at, &size, sizeof size);
  std::memcpy(at + sizeof size, name.data(), name.size());
  return RecName(at);
}

std::string_view dir_key(std::string_view path) {
  const std::size_t first = path.find('/');
  if (first == std::string_view::npos) return path;
  const std::size_t second = path.find('/', first + 1);
  if (second == std::string_view::npos) return path;
  return path.substr(0, second);
}

Result<Catalog> Catalog::load(Top top, const IndexPathOf& index_path_of) {
  if (top.groups.size() > kMaxGroups) {
    return fail(vo::format("manifest lists {} content groups; at most {} are supported",
                           top.groups.size(), kMaxGroups));
  }
  Catalog cat;
  cat.top = std::move(top);
  const Top& t = cat.top;

  cat.pack_names.reserve(t.packs.size());
  for (const auto& [name, info] : t.packs) cat.pack_names.push_back(name);

  // A name listed twice in `groups` stands for its later position.
  for (std::size_t i = 0; i < t.groups.size(); ++i) {
    cat.group_positions_.insert_or_assign(t.groups[i], static_cast<std::uint16_t>(i));
  }
  cat.pack_group.reserve(t.packs.size());
  for (const auto& [name, info] : t.packs) {
    cat.pack_group.push_back(info.group.empty() ? kNoGroup : cat.group_position(info.group));
  }

  // Keys view the map keys of `t.packs`, which stay in place for the whole load.
  TextIndex pack_index(t.packs.size());
  std::uint32_t next_pack = 0;
  for (const auto& [name, info] : t.packs) pack_index.assign(name, next_pack++);

  // Stamps are interned: a deque keeps every text in place while the index views it.
  std::deque<std::string> stamp_list(1);
  TextIndex stamp_index(256);
  stamp_index.assign(stamp_list.front(), 0);

  std::uint64_t counted = 0;
  for (const ShardRef& ref : t.shards) counted += ref.count;
  cat.recs.reserve(static_cast<std::size_t>(std::min(counted, kMaxReservedRecs)));
  bool sorted = true;

  for (const ShardRef& ref : t.shards) {
    // An id of any other form never becomes a path.
    if (!is_shard_id(ref.id)) return shard_hash_mismatch(ref.id);
    Result<ShardText> text = [&]() -> Result<ShardText> {
      Result<std::string> bytes = read_whole_file(index_path_of(ref.id), kMaxShardText);
      if (!bytes) return shard_failure(ref.id, bytes.failure());
      return inflate_shard(ref.id, *bytes);
    }();
    if (!text) return text.take_error();

    // The whole shard must parse before its entries count: the first entry failure is kept and
    // reported only when the rest of the shard is well-formed.
    std::optional<Error> entry_failure;
    auto add_entry = [&](const FileEntryView& e) {
      if (entry_failure) return;
      const std::uint32_t* pack = pack_index.find(e.pack);
      if (!pack) return void(entry_failure = unknown_pack(e.name, e.pack));
      Rec rec;
      if (!decode_hex(e.hash, rec.hash)) return void(entry_failure = bad_hash(e.name));

      if (const std::uint32_t* stamp = stamp_index.find(e.stamp)) {
        rec.stamp = *stamp;
      } else {
        stamp_list.emplace_back(e.stamp);
        rec.stamp = static_cast<std::uint32_t>(stamp_list.size() - 1);
        stamp_index.assign(stamp_list.back(), rec.stamp);
      }
      rec.kind = e.kind.empty() ? 'u' : e.kind[0];

      if (!e.alt_pack.empty()) {
        const std::uint32_t* alt_pack = pack_index.find(e.alt_pack);
        if (!alt_pack) {
          return void(entry_failure = unknown_pack(e.name, e.alt_pack));
        }
        auto alt = std::make_unique<Rec>();
        if (!decode_hex(e.alt_hash, alt->hash)) return void(entry_failure = bad_hash(e.name));
        alt->offset = e.alt_offset;
        alt->size = e.alt_size;
        alt->pack = *alt_pack;
        alt->stamp = rec.stamp;
        alt->kind = rec.kind;
        rec.alt = std::move(alt);
      }

      rec.name = cat.store_name(e.name);
      rec.offset = e.offset;
      rec.size = e.size;
      rec.pack = *pack;
      if (sorted && !cat.recs.empty() && !(cat.recs.back().name.view() < e.name)) sorted = false;
      cat.recs.push_back(std::move(rec));
    };
    Status parsed = parse_shard(ref.id, text->view(), add_entry);
    if (!parsed) return parsed.take_error();
    if (entry_failure) return std::move(*entry_failure);
  }

  if (!sorted) std::stable_sort(cat.recs.begin(), cat.recs.end(), name_less);
  cat.search_ = NameSearch(cat.recs.size(), &rec_name_at, cat.recs.data());

  cat.stamps.reserve(stamp_list.size());
  for (std::string& s : stamp_list) cat.stamps.push_back(std::move(s));
  return cat;
}

std::uint16_t Catalog::group_position(std::string_view name) const {
  const auto it = group_positions_.find(name);
  return it == group_positions_.end() ? kNoGroup : it->second;
}

const Rec* Catalog::get(std::string_view name) const {
  const std::size_t at = search_.find(name, &rec_name_at, recs.data(), recs.data(), sizeof(Rec));
  return at == NameSearch::kNone ? nullptr : &recs[at];
}

std::string_view Catalog::stamp(const Rec& rec) const {
  if (rec.kind != 'a') return stamps[rec.stamp];
  const auto it = top.dirs.find(dir_key(rec.name.view()));
  return it == top.dirs.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace vo::vopack
