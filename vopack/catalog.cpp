#include "vopack/catalog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"
#include "vopack/shard.h"
#include "vopack/worker_pool.h"

namespace vo::vopack {

namespace {

// Group positions are 16-bit and 0xFFFF means "no group".
constexpr std::size_t kMaxGroups = 65535;

// Names are stored end to end in blocks of this size; each shard fills blocks of its own, so the
// last one of each is part empty.
constexpr std::size_t kNameBlockBytes = std::size_t{256} << 10;

// The most shard text that the load holds at once while it decodes shards side by side: as much
// as one shard may hold alone.
constexpr std::size_t kTextInFlight = kMaxShardText;

// The shard counts only size a shard's reservation, and a manifest may overstate them: never
// reserve more records than this up front (64 B each: 256 MiB), nor more than the shard's text
// can hold (an entry takes at least kMinEntryBytes); past it the list grows as it fills.
constexpr std::uint64_t kMaxReservedRecs = std::uint64_t{1} << 22;
constexpr std::size_t kMinEntryBytes = 32;  // ["","",0,0,"","","","",0,0,""] and a comma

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

// The pack positions of a manifest's packs, in map order. Keys view the names in `packs`.
TextIndex index_packs(const std::map<std::string, PackInfo, std::less<>>& packs) {
  TextIndex index(packs.size());
  std::uint32_t next = 0;
  for (const auto& [name, info] : packs) index.assign(name, next++);
  return index;
}

// Bounds the shard text that decoding shards at once keeps in memory: a shard takes a share as
// large as its text before it inflates it and gives it back when its records are built, waiting
// while the rest of the budget is taken. A share never exceeds the whole budget, so every shard
// gets its turn.
class TextBudget {
 public:
  explicit TextBudget(std::size_t bytes) : free_(bytes), total_(bytes) {}

  class Share {
   public:
    Share(TextBudget& budget, std::size_t bytes)
        : budget_(budget), bytes_(std::min(bytes, budget.total_)) {
      std::unique_lock lock(budget_.mutex_);
      budget_.freed_.wait(lock, [&] { return budget_.free_ >= bytes_; });
      budget_.free_ -= bytes_;
    }
    ~Share() {
      {
        std::lock_guard lock(budget_.mutex_);
        budget_.free_ += bytes_;
      }
      budget_.freed_.notify_all();
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    TextBudget& budget_;
    const std::size_t bytes_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;  // bytes not taken; guarded by mutex_
  const std::size_t total_;
};

// One sorted run of records for the merge, with the catalog-wide position of each of its shard's
// stamps.
struct Run {
  Rec* begin;
  Rec* end;
  const std::uint32_t* stamps;
};

// Moves `rec` to `out`, giving it (and its fallback) the catalog-wide stamp position.
void place(Rec& rec, const std::uint32_t* stamps, Rec& out) {
  out = std::move(rec);
  out.stamp = stamps[out.stamp];
  if (out.alt) out.alt->stamp = out.stamp;
}

// Moves the records of `runs`, each sorted by name, to `out` in name order; of equal names the
// one of the earlier run comes first, so the result is the stable sort of the runs laid end to
// end. A binary heap of the runs' heads, keyed by (name, run).
void merge_runs(std::vector<Run> runs, Rec* out) {
  std::erase_if(runs, [](const Run& r) { return r.begin == r.end; });
  std::vector<std::size_t> heap(runs.size());
  auto before = [&](std::size_t a, std::size_t b) {
    const std::string_view na = runs[a].begin->name.view(), nb = runs[b].begin->name.view();
    return na < nb || (na == nb && a < b);
  };
  auto sift_down = [&](std::size_t at) {
    const std::size_t n = heap.size();
    for (;;) {
      std::size_t least = at;
      const std::size_t l = 2 * at + 1, r = l + 1;
      if (l < n && before(heap[l], heap[least])) least = l;
      if (r < n && before(heap[r], heap[least])) least = r;
      if (least == at) return;
      std::swap(heap[at], heap[least]);
      at = least;
    }
  };
  for (std::size_t i = 0; i < heap.size(); ++i) heap[i] = i;
  for (std::size_t i = heap.size() / 2; i-- > 0;) sift_down(i);
  while (!heap.empty()) {
    Run& run = runs[heap.front()];
    place(*run.begin++, run.stamps, *out++);
    if (run.begin == run.end) {
      heap.front() = heap.back();
      heap.pop_back();
    }
    if (!heap.empty()) sift_down(0);
  }
}

// Merges `runs` into `out` on the worker pool: the names are cut at splitters taken from the
// runs, every run is cut at each splitter's lower bound (so that equal names stay in one piece),
// and the pieces between two splitters are merged each on its own.
void parallel_merge(const std::vector<Run>& runs, std::size_t total, Rec* out) {
  constexpr std::size_t kPieceRecords = 16384;
  const std::size_t pieces = std::clamp<std::size_t>(total / kPieceRecords, 1, 4 * pool_threads());
  std::vector<std::string_view> samples;
  for (const Run& run : runs) {
    const auto size = static_cast<std::size_t>(run.end - run.begin);
    const std::size_t take = std::min(size, 4 * pieces);
    for (std::size_t j = 0; j < take; ++j) samples.push_back(run.begin[j * size / take].name);
  }
  std::sort(samples.begin(), samples.end());
  std::vector<std::string_view> splitters;
  for (std::size_t j = 1; j < pieces && !samples.empty(); ++j) {
    const std::string_view s = samples[j * samples.size() / pieces];
    if (splitters.empty() || splitters.back() < s) splitters.push_back(s);
  }
  // cuts[j][r]: where piece j begins in run r; piece j ends where piece j + 1 begins.
  std::vector<std::vector<Rec*>> cuts(splitters.size() + 2, std::vector<Rec*>(runs.size()));
  for (std::size_t r = 0; r < runs.size(); ++r) {
    cuts.front()[r] = runs[r].begin;
    cuts.back()[r] = runs[r].end;
    for (std::size_t j = 0; j < splitters.size(); ++j) {
      cuts[j + 1][r] = std::lower_bound(
          runs[r].begin, runs[r].end, splitters[j],
          [](const Rec& rec, std::string_view key) { return rec.name.view() < key; });
    }
  }
  std::vector<std::size_t> offsets(cuts.size(), 0);
  for (std::size_t j = 0; j + 1 < cuts.size(); ++j) {
    std::size_t size = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      size += static_cast<std::size_t>(cuts[j + 1][r] - cuts[j][r]);
    }
    offsets[j + 1] = offsets[j] + size;
  }
  for_each_index(cuts.size() - 1, [&](std::size_t j) {
    std::vector<Run> piece(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
      piece[r] = {cuts[j][r], cuts[j + 1][r], runs[r].stamps};
    }
    merge_runs(std::move(piece), out + offsets[j]);
  });
}

std::string_view rec_name_at(const void* recs, std::size_t i) {
  return static_cast<const Rec*>(recs)[i].name.view();
}

}  // namespace

// The records of one shard as one thread builds them: names in blocks of the part's own, stamps
// as positions into the part's own list until the merge gives them their catalog-wide ones.
struct Catalog::Part {
  std::vector<Rec> recs;  // shard order; sorted by name (stably) before the merge
  std::vector<std::unique_ptr<char[]>> name_blocks;
  char* block_next = nullptr;      // where the next name goes in the open block
  std::size_t block_free = 0;      // bytes left there
  std::deque<std::string> stamps;  // the shard's distinct stamp texts, in order of first use
  std::optional<Error> failure;    // the shard's failure, which ends the load that meets it
  bool ascending = true;           // the names strictly ascend in shard order

  static std::unique_ptr<Part> failed(Error e) {
    auto part = std::make_unique<Part>();
    part->failure = std::move(e);
    return part;
  }

  // Reads and decodes the shard file at `path`.
  // Reads the shard file at `path` and decodes it, holding a share of `budget` as large as its
  // text while the text lives.
  static std::unique_ptr<Part> read(std::string_view id, const std::filesystem::path& path,
                                    const TextIndex& packs, std::uint64_t count,
                                    TextBudget& budget) {
    Result<std::string> read = read_whole_file(path, kMaxShardFileBytes);
    if (!read) return failed(shard_failure(id, read.failure()));
    std::string bytes = std::move(read).value();
    const TextBudget::Share share(budget, shard_text_guess(bytes));
    auto part = std::make_unique<Part>();
    Result<ShardText> text = inflate_shard(id, bytes);
    std::string().swap(bytes);
    if (!text) {
      part->failure = text.take_error();
      return part;
    }
    part->build(id, text->view(), packs, count);
    return part;
  }

  // Inflates the bytes of a shard file, checks the text against `id` and builds a record of each
  // entry. Returns false when the document itself fails (what shard_decode refuses); `failure`
  // holds the shard's failure, that of the document or else that of its first bad entry.
  bool decode(std::string_view id, std::string_view bytes, const TextIndex& packs,
              std::uint64_t count) {
    Result<ShardText> text = inflate_shard(id, bytes);
    if (!text) {
      failure = text.take_error();
      return false;
    }
    return build(id, text->view(), packs, count);
  }

  // Builds a record of each entry of the verified shard text. Returns false when the document
  // fails to parse; `failure` holds that failure, or else that of the first bad entry.
  bool build(std::string_view id, std::string_view text, const TextIndex& packs,
             std::uint64_t count) {
    recs.reserve(static_cast<std::size_t>(
        std::min({count, kMaxReservedRecs, std::uint64_t{text.size() / kMinEntryBytes + 1}})));
    stamps.emplace_back();
    TextIndex stamp_index(64);
    stamp_index.assign(stamps.front(), 0);
    // The whole shard must parse before its entries count: the first entry failure is kept and
    // reported only when the rest of the shard is well-formed.
    std::optional<Error> entry_failure;
    Status parsed = parse_shard(id, text, [&](const FileEntryView& e) {
      if (entry_failure) return;
      const std::uint32_t* pack = packs.find(e.pack);
      if (!pack) return void(entry_failure = unknown_pack(e.name, e.pack));
      Rec rec;
      if (!decode_hex(e.hash, rec.hash)) return void(entry_failure = bad_hash(e.name));

      if (const std::uint32_t* stamp = stamp_index.find(e.stamp)) {
        rec.stamp = *stamp;
      } else {
        stamps.emplace_back(e.stamp);
        rec.stamp = static_cast<std::uint32_t>(stamps.size() - 1);
        stamp_index.assign(stamps.back(), rec.stamp);
      }
      rec.kind = e.kind.empty() ? 'u' : e.kind[0];

      if (!e.alt_pack.empty()) {
        const std::uint32_t* alt_pack = packs.find(e.alt_pack);
        if (!alt_pack) return void(entry_failure = unknown_pack(e.name, e.alt_pack));
        auto alt = std::make_unique<Rec>();
        if (!decode_hex(e.alt_hash, alt->hash)) return void(entry_failure = bad_hash(e.name));
        alt->offset = e.alt_offset;
        alt->size = e.alt_size;
        alt->pack = *alt_pack;
        alt->kind = rec.kind;
        rec.alt = std::move(alt);
      }

      rec.name = store_name(e.name);
      rec.offset = e.offset;
      rec.size = e.size;
      rec.pack = *pack;
      if (ascending && !recs.empty() && !(recs.back().name.view() < e.name)) ascending = false;
      recs.push_back(std::move(rec));
    });
    if (!parsed) {
      failure = parsed.take_error();
    } else if (entry_failure) {
      failure = std::move(entry_failure);
    }
    if (failure) {
      // A failing shard ends the load: nothing of it but the failure is needed.
      recs = std::vector<Rec>();
      name_blocks = std::vector<std::unique_ptr<char[]>>();
      stamps = std::deque<std::string>();
    }
    return parsed.ok();
  }

  // Sorts the records by name, keeping shard order among equal names, unless they are in order.
  void sort() {
    if (ascending || std::is_sorted(recs.begin(), recs.end(), name_less)) return;
    std::stable_sort(recs.begin(), recs.end(), name_less);
  }

  // Copies `name` into the part's name storage.
  RecName store_name(std::string_view name) {
    if (name.empty()) return RecName();
    if (name.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("record name longer than 4 GiB");
    }
    const auto size = static_cast<std::uint32_t>(name.size());
    const std::size_t need = sizeof size + name.size();
    char* at;
    if (need > kNameBlockBytes / 4) {
      // A long name gets a block of its own; the open block keeps its room.
      name_blocks.push_back(std::make_unique_for_overwrite<char[]>(need));
      at = name_blocks.back().get();
    } else {
      if (need > block_free) {
        name_blocks.push_back(std::make_unique_for_overwrite<char[]>(kNameBlockBytes));
        block_next = name_blocks.back().get();
        block_free = kNameBlockBytes;
      }
      at = block_next;
      block_next += need;
      block_free -= need;
    }
    std::memcpy(at, &size, sizeof size);
    std::memcpy(at + sizeof size, name.data(), name.size());
    return name_at(at);
  }
};

struct DecodedShards::State {
  explicit State(const Top& top) : packs(index_packs(top.packs)) {
    for (const auto& [name, info] : top.packs) pack_names.push_back(name);
    for (const ShardRef& ref : top.shards) counts.insert_or_assign(ref.id, ref.count);
  }

  std::map<std::string, std::unique_ptr<Catalog::Part>, std::less<>> parts;
  std::vector<std::string> pack_names;  // the packs the records were decoded against
  TextIndex packs;                      // their positions; keys view the manifest's pack names
  std::map<std::string, std::uint64_t, std::less<>> counts;  // record counts, to reserve
};

DecodedShards::DecodedShards(const Top& top) : state_(std::make_unique<State>(top)) {}
DecodedShards::~DecodedShards() = default;
DecodedShards::DecodedShards(DecodedShards&&) noexcept = default;
DecodedShards& DecodedShards::operator=(DecodedShards&&) noexcept = default;

Status DecodedShards::decode(std::string_view id, std::string_view bytes) {
  auto part = std::make_unique<Catalog::Part>();
  const auto count = state_->counts.find(id);
  if (!part->decode(id, bytes, state_->packs, count == state_->counts.end() ? 0 : count->second)) {
    return *part->failure;
  }
  state_->parts.insert_or_assign(std::string(id), std::move(part));
  return {};
}

std::size_t DecodedShards::size() const {
  return state_ ? state_->parts.size() : 0;
}

std::string_view dir_key(std::string_view path) {
  const std::size_t first = path.find('/');
  if (first == std::string_view::npos) return path;
  const std::size_t second = path.find('/', first + 1);
  if (second == std::string_view::npos) return path;
  return path.substr(0, second);
}

Result<Catalog> Catalog::load(Top top, const IndexPathOf& index_path_of, DecodedShards* ahead) {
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
  const TextIndex pack_index = index_packs(t.packs);

  // What each shard gives: taken from `ahead`, or read below. Shards from `end` on cannot
  // matter, because one before them fails whatever they hold.
  DecodedShards::State* held = ahead && ahead->state_ && ahead->state_->pack_names == cat.pack_names
                                   ? ahead->state_.get()
                                   : nullptr;
  const std::size_t n = t.shards.size();
  std::vector<std::unique_ptr<Part>> parts(n);
  std::vector<std::filesystem::path> paths(n);
  std::size_t end = n;
  for (std::size_t i = 0; i < n && end == n; ++i) {
    const std::string& id = t.shards[i].id;
    // An id of any other form never becomes a path.
    if (!is_shard_id(id)) {
      parts[i] = Part::failed(shard_hash_mismatch(id));
      end = i + 1;
      break;
    }
    if (held) {
      if (auto it = held->parts.find(id); it != held->parts.end()) {
        parts[i] = std::move(it->second);
        held->parts.erase(it);
        if (parts[i]->failure) end = i + 1;
        continue;
      }
    }
    paths[i] = index_path_of(id);
  }

  // The shards are read, decoded and sorted each on its own; a shard after one that is known to
  // fail is passed over.
  std::atomic<std::size_t> first_failure = end;
  TextBudget budget(kTextInFlight);
  for_each_index(end, [&](std::size_t i) {
    if (i > first_failure.load(std::memory_order_relaxed)) return;
    if (!parts[i]) {
      parts[i] = Part::read(t.shards[i].id, paths[i], pack_index, t.shards[i].count, budget);
    }
    Part& part = *parts[i];
    if (!part.failure) return part.sort();
    std::size_t known = first_failure.load(std::memory_order_relaxed);
    while (i < known && !first_failure.compare_exchange_weak(known, i)) {
    }
  });
  // A failure found before the pool ran is among the shards it visited.
  if (first_failure < end) return std::move(*parts[first_failure]->failure);

  // Stamps take their catalog-wide positions in shard order and, within a shard, in order of
  // first use: the positions a load of one entry after another gives.
  std::deque<std::string> stamp_list(1);
  TextIndex stamp_index(256);
  stamp_index.assign(stamp_list.front(), 0);
  std::vector<std::vector<std::uint32_t>> stamp_of(n);
  std::size_t total = 0;
  bool in_order = true;  // the shards laid end to end are sorted
  const Rec* last = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    Part& part = *parts[i];
    stamp_of[i].reserve(part.stamps.size());
    for (std::string& s : part.stamps) {
      if (const std::uint32_t* at = stamp_index.find(s)) {
        stamp_of[i].push_back(*at);
        continue;
      }
      stamp_list.push_back(std::move(s));
      const auto at = static_cast<std::uint32_t>(stamp_list.size() - 1);
      stamp_index.assign(stamp_list.back(), at);
      stamp_of[i].push_back(at);
    }
    part.stamps = std::deque<std::string>();
    for (auto& block : part.name_blocks) cat.name_blocks_.push_back(std::move(block));
    total += part.recs.size();
    if (part.recs.empty()) continue;
    if (last && part.recs.front().name.view() < last->name.view()) in_order = false;
    last = &part.recs.back();
  }

  cat.recs.resize(total);
  if (in_order) {
    std::vector<std::size_t> offset(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) offset[i + 1] = offset[i] + parts[i]->recs.size();
    for_each_index(n, [&](std::size_t i) {
      std::vector<Rec>& recs = parts[i]->recs;
      for (std::size_t j = 0; j < recs.size(); ++j) {
        place(recs[j], stamp_of[i].data(), cat.recs[offset[i] + j]);
      }
      recs = std::vector<Rec>();  // freed as soon as it is moved
    });
  } else {
    std::vector<Run> runs;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<Rec>& recs = parts[i]->recs;
      runs.push_back({recs.data(), recs.data() + recs.size(), stamp_of[i].data()});
    }
    parallel_merge(runs, total, cat.recs.data());
  }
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
