#include "vopack/catalog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include <type_traits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include "base/file_io.h"
#include "base/text.h"
#include "vopack/mapped_memory.h"
#include "vopack/shard.h"
#include "vopack/worker_pool.h"

namespace vo::vopack {

namespace {

// Group positions are 16-bit and 0xFFFF means "no group".
constexpr std::size_t kMaxGroups = 65535;

// Names and fallback records are stored end to end in blocks of this size; each shard fills
// blocks of its own, so the last one of each is part empty.
constexpr std::size_t kBlockBytes = std::size_t{256} << 10;

// The shard counts only size a shard's reservation, and a manifest may overstate them: never
// reserve more records than this up front (64 B each: 256 MiB), nor more than the shard's text
// can hold (an entry takes at least kMinEntryBytes); past it the list grows as it fills. The
// catalog's own list reserves at most kMaxReservedTotal records (1 GiB) from the counts.
constexpr std::uint64_t kMaxReservedRecs = std::uint64_t{1} << 22;
constexpr std::uint64_t kMaxReservedTotal = std::uint64_t{1} << 24;
constexpr std::size_t kMinEntryBytes = 32;  // ["","",0,0,"","","","",0,0,""] and a comma

// The shard text one worker thread may hold while it decodes: a shard of a 4,000,000-record
// release in 16 shards holds about 36 MB of text, so every thread has one to decode with room to
// spare.
constexpr std::size_t kTextPerThread = std::size_t{64} << 20;
// The most shard text a load holds at once however many threads it has: what shards that
// inflate without end (gzip bombs) can cost.
constexpr std::size_t kMaxTextInFlight = std::size_t{1} << 30;

static_assert(std::is_trivially_copyable_v<Rec>, "records are copied and merged as plain bytes");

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

template <class R>
bool name_less(const R& a, const R& b) {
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
// large as each buffer it inflates into before it makes it, and gives it back when its records
// are built, waiting while the rest of the budget is taken. A share never exceeds the whole
// budget, and one that grows gives back what it held before it waits for more, so a thread that
// waits holds nothing and every shard gets its turn.
class TextBudget {
 public:
  explicit TextBudget(std::size_t bytes) : free_(bytes), total_(bytes) {}

  class Share {
   public:
    explicit Share(TextBudget& budget) : budget_(budget) {}
    ~Share() { give_back(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Holds `bytes` of the budget (at most all of it) instead of what it held.
    void resize(std::size_t bytes) {
      give_back();
      const std::size_t want = std::min(bytes, budget_.total_);
      std::unique_lock lock(budget_.mutex_);
      budget_.freed_.wait(lock, [&] { return budget_.free_ >= want; });
      budget_.free_ -= want;
      bytes_ = want;
    }

   private:
    void give_back() {
      if (bytes_ == 0) return;
      {
        std::lock_guard lock(budget_.mutex_);
        budget_.free_ += bytes_;
      }
      bytes_ = 0;
      budget_.freed_.notify_all();
    }

    TextBudget& budget_;
    std::size_t bytes_ = 0;
  };

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;  // bytes not taken; guarded by mutex_
  const std::size_t total_;
};

// One sorted run of records for the merge.
struct Run {
  const Rec* begin;
  const Rec* end;
};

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
    *out++ = *run.begin++;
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
  std::vector<std::vector<const Rec*>> cuts(splitters.size() + 2,
                                            std::vector<const Rec*>(runs.size()));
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
      piece[r] = {cuts[j][r], cuts[j + 1][r]};
    }
    merge_runs(std::move(piece), out + offsets[j]);
  });
}

std::string_view rec_name_at(const void* recs, std::size_t i) {
  return static_cast<const Rec*>(recs)[i].name.view();
}

}  // namespace

std::size_t text_in_flight(std::size_t threads) {
  return std::clamp(threads * kTextPerThread, kMaxShardText, kMaxTextInFlight);
}

namespace {

// A shard's list of records: memory of its own, given back whole once the records are in the
// catalog.
using RecList = std::vector<Rec, MappedAllocator<Rec>>;

// Blocks that names and fallback records are laid into end to end, one after another.
class Blocks {
 public:
  // Room for `bytes` at a multiple of `align` (at most 16), in the open block or a new one; a
  // large piece gets a block of its own and the open block keeps its room.
  char* take(std::size_t bytes, std::size_t align) {
    const std::size_t skip = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    if (bytes > kBlockBytes / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      return blocks_.back().get();
    }
    if (next_ == nullptr || skip + bytes > free_) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
      next_ = blocks_.back().get();
      free_ = kBlockBytes;
      return take(bytes, align);
    }
    char* at = next_ + skip;
    next_ = at + bytes;
    free_ -= skip + bytes;
    return at;
  }

  // Hands every block to `out`; this keeps none.
  void move_to(std::vector<std::unique_ptr<char[]>>& out) {
    for (auto& block : blocks_) out.push_back(std::move(block));
    blocks_.clear();
    next_ = nullptr;
    free_ = 0;
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // where the next piece may go in the open block
  std::size_t free_ = 0;  // bytes left there
};

}  // namespace

namespace {

// The bytes of a shard file, in a mapping of their own, so that they leave the process as soon as
// they are inflated (a large buffer the allocator frees stays in its free lists).
class ShardFile {
 public:
  ShardFile() = default;
  ShardFile(MappedBytes mapped, std::size_t size) : mapped_(std::move(mapped)), size_(size) {}
  explicit ShardFile(std::string read) : read_(std::move(read)) {}
  std::string_view bytes() const {
    return mapped_.data() != nullptr ? std::string_view(mapped_.data(), size_) : read_;
  }

 private:
  MappedBytes mapped_;
  std::size_t size_ = 0;
  std::string read_;
};

// The shard file at `path`, at most kMaxShardFileBytes, as read_whole_file reads it and failing
// as it fails: a regular file of a known size is read into a mapping; anything else (no size, a
// size past the bound, a failed or short read, a file that grows) is left to read_whole_file.
Result<ShardFile> read_shard_file(const std::filesystem::path& path) {
  const auto by_read_whole_file = [&]() -> Result<ShardFile> {
    Result<std::string> read = read_whole_file(path, kMaxShardFileBytes);
    if (!read) return read.take_error();
    return ShardFile(std::move(read).value());
  };
  Result<int> opened = open_regular_file(path);
  if (!opened) return by_read_whole_file();
  const int fd = *opened;
  struct stat st = {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0 ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxShardFileBytes) {
    ::close(fd);
    return by_read_whole_file();
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // One byte more than the file holds, so that a file that grew is seen.
  MappedBytes mapped(size + 1);
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd, mapped.data() + used, size + 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == size + 1) break;
  }
  ::close(fd);
  if (used != size) return by_read_whole_file();
  return ShardFile(std::move(mapped), size);
}

}  // namespace

// The records of one shard as one thread builds them: names and fallback records in blocks of the
// part's own, stamps as positions into the part's own list until the records join the catalog
// with their catalog-wide ones.
struct Catalog::Part {
  RecList recs;  // shard order; sorted by name (stably) before they join the catalog
  Blocks blocks;
  std::deque<std::string> stamps;  // the shard's distinct stamp texts, in order of first use
  std::optional<Error> failure;    // the shard's failure, which ends the load that meets it
  bool ascending = true;           // the names strictly ascend in shard order

  static std::unique_ptr<Part> failed(Error e) {
    auto part = std::make_unique<Part>();
    part->failure = std::move(e);
    return part;
  }

  // Reads the shard file at `path` and decodes it, holding a share of `budget` as large as its
  // text while the text lives.
  static std::unique_ptr<Part> read(std::string_view id, const std::filesystem::path& path,
                                    const TextIndex& packs, std::uint64_t count,
                                    TextBudget& budget) {
    Result<ShardFile> read = read_shard_file(path);
    if (!read) return failed(shard_failure(id, read.failure()));
    ShardFile file = std::move(read).value();
    TextBudget::Share share(budget);
    Result<ShardText> text = inflate_shard(id, file.bytes(), kMaxShardText,
                                           [&](std::size_t size) { share.resize(size); });
    file = ShardFile();
    auto part = std::make_unique<Part>();
    if (!text) {
      part->failure = text.take_error();
      return part;
    }
    part->build(id, *text, packs, count);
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
    return build(id, *text, packs, count);
  }

  // Builds a record of each entry of the verified shard text, giving the text's memory back as the
  // parse leaves it behind. Returns false when the document fails to parse; `failure` holds that
  // failure, or else that of the first bad entry.
  bool build(std::string_view id, ShardText& text, const TextIndex& packs, std::uint64_t count) {
    const std::string_view json = text.view();
    recs.reserve(static_cast<std::size_t>(
        std::min({count, kMaxReservedRecs, std::uint64_t{json.size() / kMinEntryBytes + 1}})));
    stamps.emplace_back();
    TextIndex stamp_index(64);
    stamp_index.assign(stamps.front(), 0);
    // The whole shard must parse before its entries count: the first entry failure is kept and
    // reported only when the rest of the shard is well-formed.
    std::optional<Error> entry_failure;
    const auto on_entry = [&](const FileEntryView& e) {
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
        Rec alt;
        if (!decode_hex(e.alt_hash, alt.hash)) return void(entry_failure = bad_hash(e.name));
        alt.offset = e.alt_offset;
        alt.size = e.alt_size;
        alt.pack = *alt_pack;
        alt.kind = rec.kind;
        rec.alt = alt_at(new (blocks.take(sizeof(Rec), alignof(Rec))) Rec(alt));
      }

      rec.name = store_name(e.name);
      rec.offset = e.offset;
      rec.size = e.size;
      rec.pack = *pack;
      if (ascending && !recs.empty() && !(recs.back().name.view() < e.name)) ascending = false;
      recs.push_back(rec);
    };
    Status parsed =
        parse_shard(id, json, on_entry, [&](std::size_t offset) { text.release_before(offset); });
    if (!parsed) {
      failure = parsed.take_error();
    } else if (entry_failure) {
      failure = std::move(entry_failure);
    }
    if (failure) {
      // A failing shard ends the load: nothing of it but the failure is needed.
      recs = RecList();
      blocks = Blocks();
      stamps = std::deque<std::string>();
    }
    return parsed.ok();
  }

  // Sorts the records by name, keeping shard order among equal names, unless they are in order.
  void sort() {
    if (ascending || std::is_sorted(recs.begin(), recs.end(), name_less<Rec>)) return;
    std::stable_sort(recs.begin(), recs.end(), name_less<Rec>);
  }

  // Copies `name` into the part's blocks.
  RecName store_name(std::string_view name) {
    if (name.empty()) return RecName();
    if (name.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("record name longer than 4 GiB");
    }
    const auto size = static_cast<std::uint32_t>(name.size());
    char* at = blocks.take(sizeof size + name.size(), 1);
    std::memcpy(at, &size, sizeof size);
    std::memcpy(at + sizeof size, name.data(), name.size());
    return name_at(at);
  }
};

// The shards' records joining the catalog in shard order, each shard's as soon as it is built and
// those before it have joined: whichever thread finishes a shard joins every shard that is ready
// in order, unless another one is doing so, which then does it too. So a shard's list is given
// back while later shards are still being decoded, and the catalog never holds a record twice.
// Stamps take their catalog-wide positions here, in shard order and within a shard in order of
// first use: the positions a load of one entry after another gives.
struct Catalog::Assembly {
  Assembly(Catalog& catalog, std::vector<std::unique_ptr<Part>>& parts, std::size_t end)
      : cat(catalog), parts(parts), end(end), ready(new std::atomic<bool>[end]) {
    for (std::size_t i = 0; i < end; ++i) ready[i].store(false, std::memory_order_relaxed);
    stamp_index.assign(stamp_list.front(), 0);
  }

  // Shard i is built (or failed): joins what is ready. Called once per shard, from any thread.
  void finished(std::size_t i) {
    ready[i].store(true, std::memory_order_release);
    if (pending.fetch_add(1, std::memory_order_acq_rel) != 0) return;  // the joiner will see it
    do {
      join_ready();
    } while (pending.fetch_sub(1, std::memory_order_acq_rel) != 1);
  }

  Catalog& cat;
  std::vector<std::unique_ptr<Part>>& parts;
  const std::size_t end;
  const std::unique_ptr<std::atomic<bool>[]> ready;
  std::atomic<std::size_t> pending = 0;  // finished shards not yet seen by a joiner

  // The joiner's alone (one at a time, ordered by `pending`):
  std::size_t next = 0;  // the first shard that has not joined
  std::deque<std::string> stamp_list = std::deque<std::string>(1);
  TextIndex stamp_index = TextIndex(256);
  std::vector<std::size_t> run_starts;  // where each shard's records begin in cat.recs
  bool in_order = true;                 // the records joined so far are sorted
  bool stopped = false;                 // a failed shard was reached: nothing joins after it

 private:
  void join_ready() {
    while (!stopped && next < end && ready[next].load(std::memory_order_acquire)) {
      Part& part = *parts[next];
      if (part.failure) {
        stopped = true;
        return;
      }
      join(part);
      ++next;
    }
  }

  void join(Part& part) {
    std::vector<std::uint32_t> stamp_of;
    stamp_of.reserve(part.stamps.size());
    for (std::string& s : part.stamps) {
      if (const std::uint32_t* at = stamp_index.find(s)) {
        stamp_of.push_back(*at);
        continue;
      }
      stamp_list.push_back(std::move(s));
      const auto at = static_cast<std::uint32_t>(stamp_list.size() - 1);
      stamp_index.assign(stamp_list.back(), at);
      stamp_of.push_back(at);
    }
    part.stamps = std::deque<std::string>();
    if (!part.recs.empty()) {
      if (!cat.recs.empty() && part.recs.front().name.view() < cat.recs.back().name.view()) {
        in_order = false;
      }
      run_starts.push_back(cat.recs.size());
      for (const Rec& rec : part.recs) {
        Rec& out = cat.recs.emplace_back(rec);
        out.stamp = stamp_of[rec.stamp];
        if (Rec* alt = alt_of(out)) alt->stamp = out.stamp;
      }
    }
    part.blocks.move_to(cat.blocks_);
    part.recs = RecList();  // given back now, while later shards are decoded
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
  std::uint64_t reserve = 0;
  for (std::size_t i = 0; i < n && end == n; ++i) {
    const std::string& id = t.shards[i].id;
    reserve += std::min<std::uint64_t>(t.shards[i].count, kMaxReservedRecs);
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
  cat.recs.reserve(static_cast<std::size_t>(std::min(reserve, kMaxReservedTotal)));
  advise_huge_pages(cat.recs.data(), cat.recs.capacity() * sizeof(Rec));

  // The shards are read, decoded and sorted each on its own, and join the catalog in order; a
  // shard after one that is known to fail is passed over.
  std::atomic<std::size_t> first_failure = end;
  TextBudget budget(text_in_flight(pool_threads()));
  Assembly assembly(cat, parts, end);
  // Shards start in manifest order, so that they join the catalog while later ones are decoded.
  std::atomic<std::size_t> next_shard = 0;
  for_each_index(std::min(end, pool_threads()), [&](std::size_t) {
    for (std::size_t i; (i = next_shard.fetch_add(1, std::memory_order_relaxed)) < end;) {
      if (i > first_failure.load(std::memory_order_relaxed)) continue;
      if (!parts[i]) {
        parts[i] = Part::read(t.shards[i].id, paths[i], pack_index, t.shards[i].count, budget);
      }
      Part& part = *parts[i];
      if (!part.failure) part.sort();
      if (part.failure) {
        std::size_t known = first_failure.load(std::memory_order_relaxed);
        while (i < known && !first_failure.compare_exchange_weak(known, i)) {
        }
      }
      assembly.finished(i);
    }
  });
  // A failure found before the pool ran is among the shards it visited.
  if (first_failure < end) return std::move(*parts[first_failure]->failure);

  if (!assembly.in_order) {
    // Each shard's records are sorted: merged, equal names in shard order.
    std::vector<Run> runs;
    const auto& starts = assembly.run_starts;
    for (std::size_t r = 0; r < starts.size(); ++r) {
      const std::size_t stop = r + 1 < starts.size() ? starts[r + 1] : cat.recs.size();
      runs.push_back({cat.recs.data() + starts[r], cat.recs.data() + stop});
    }
    std::vector<Rec> merged(cat.recs.size());
    parallel_merge(runs, merged.size(), merged.data());
    cat.recs.swap(merged);
  }
  cat.search_ = NameSearch(cat.recs.size(), &rec_name_at, cat.recs.data());

  cat.stamps.reserve(assembly.stamp_list.size());
  for (std::string& s : assembly.stamp_list) cat.stamps.push_back(std::move(s));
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
