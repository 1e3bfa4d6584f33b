#include "vopack/catalog.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/file_io.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "vopack/mapped_memory.h"
#include "vopack/record_merge.h"
#include "vopack/shard.h"
#include "vopack/text_index.h"

namespace vo::vopack {

namespace {

// Group positions are 16-bit and 0xFFFF means "no group".
constexpr std::size_t kMaxGroups = 65535;

// Names and fallback records are stored end to end in blocks of at least this size; each shard,
// or each stretch of one, fills blocks of its own.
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

// A shard text of at least twice this is read in stretches of about this size, several at a
// time, so that the threads share the last shards instead of waiting for the one that reads them;
// at most this many stretches a thread, which bounds the runs that a merge of them takes.
constexpr std::size_t kStretchBytes = std::size_t{256} << 10;
constexpr std::size_t kStretchesPerThread = 2;

// The merge of one shard's stretches gives back what it has read each time it has written this
// many records (4 MiB).
constexpr std::size_t kShardMergeGiveBack = 65536;

static_assert(std::is_trivially_copyable_v<Rec>, "records are copied and merged as plain bytes");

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

std::string_view rec_name_at(const void* recs, std::size_t i) {
  return static_cast<const Rec*>(recs)[i].name.view();
}

}  // namespace

std::size_t text_in_flight(std::size_t threads) {
  return std::clamp(threads * kTextPerThread, kMaxShardText, kMaxTextInFlight);
}

namespace {

// A list of records in memory of its own, given back whole once the records are in the catalog.
using PartRecs = std::vector<Rec, RecAllocator<Rec>>;

// Blocks that names and fallback records are laid into end to end, one after another, each a
// mapping of its own; pages that nothing is laid into are never touched.
class Blocks {
 public:
  // Blocks of `block_bytes` (kBlockBytes at the least).
  explicit Blocks(std::size_t block_bytes = kBlockBytes)
      : block_bytes_(std::max(block_bytes, kBlockBytes)) {}

  // Room for `bytes` at a multiple of `align` (at most 16), in the open block or a new one; a
  // large piece gets a block of its own and the open block keeps its room.
  char* take(std::size_t bytes, std::size_t align) {
    const std::size_t skip = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    if (bytes > block_bytes_ / 4) {
      blocks_.emplace_back(bytes);
      return blocks_.back().data();
    }
    if (next_ == nullptr || skip + bytes > free_) {
      blocks_.emplace_back(block_bytes_);
      next_ = blocks_.back().data();
      free_ = block_bytes_;
      return take(bytes, align);
    }
    char* at = next_ + skip;
    next_ = at + bytes;
    free_ -= skip + bytes;
    return at;
  }

  // Gives back the end of the piece that the last take returned, from `keep_end` on, for the
  // next take. Only for a piece of the open block.
  void shrink_last(char* keep_end) {
    if (next_ == nullptr || keep_end < blocks_.back().data() || keep_end > next_) return;
    free_ += static_cast<std::size_t>(next_ - keep_end);
    next_ = keep_end;
  }

  // Takes every block of `other`, which keeps none.
  void adopt(Blocks& other) {
    for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
    other = Blocks(other.block_bytes_);
  }

  // Hands every block to `out`; this keeps none. The room left in the open block goes back: a
  // large block lies on huge pages, which hold whole megabytes that nothing was laid into.
  void move_to(std::vector<MappedBytes>& out) {
    for (const MappedBytes& block : blocks_) {
      if (next_ >= block.data() && next_ <= block.data() + block.size()) {
        block.release(static_cast<std::size_t>(next_ - block.data()), block.size());
      }
    }
    for (auto& block : blocks_) out.push_back(std::move(block));
    blocks_.clear();
    next_ = nullptr;
    free_ = 0;
  }

 private:
  std::size_t block_bytes_;
  std::vector<MappedBytes> blocks_;
  char* next_ = nullptr;  // where the next piece may go in the open block
  std::size_t free_ = 0;  // bytes left there
};

// The records of a part: a list of their own, or room taken from a load's arena for at most as
// many as a stretch of text can hold (which a list of its own never needs to exceed either).
class PartRecords {
 public:
  // A list of its own, with room for `n`.
  void reserve(std::size_t n) { own_.reserve(n); }
  // Room for `capacity` records at `room`, owned by someone else, of which the first `size` are
  // written by the caller.
  void use(Rec* room, std::size_t capacity, std::size_t size = 0) {
    room_ = room;
    capacity_ = capacity;
    size_ = size;
  }
  void push_back(const Rec& rec) {
    if (room_ == nullptr) return own_.push_back(rec);
    if (size_ == capacity_) throw std::length_error("more records than a stretch can hold");
    std::memcpy(static_cast<void*>(room_ + size_++), &rec, sizeof rec);
  }
  // `n` records of its own list, to be written.
  void resize(std::size_t n) { own_.resize(n); }
  // Holds nothing, and gives back a list of its own.
  void clear() {
    own_ = PartRecs();
    room_ = nullptr;
    size_ = capacity_ = 0;
  }

  Rec* data() { return room_ ? room_ : own_.data(); }
  const Rec* data() const { return room_ ? room_ : own_.data(); }
  std::size_t size() const { return room_ ? size_ : own_.size(); }
  bool empty() const { return size() == 0; }
  Rec* begin() { return data(); }
  Rec* end() { return data() + size(); }
  const Rec* begin() const { return data(); }
  const Rec* end() const { return data() + size(); }
  const Rec& front() const { return data()[0]; }
  const Rec& back() const { return data()[size() - 1]; }

 private:
  PartRecs own_;
  Rec* room_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// What a worker thread of a load keeps from stretch to stretch: the names and fallback records
// of the stretches it reads (for the catalog), in a few large mappings, so that the load maps and
// unmaps memory a few times, not once a stretch (every unmapping interrupts each thread of the
// process); and the bytes of the shard files it inflates, one after another, in one buffer.
struct WorkerArena {
  Blocks names{std::size_t{16} << 20};
  MappedBytes file;
};

// The bytes of a shard file, in a mapping of their own, so that they leave the process as soon as
// they are inflated (a large buffer the allocator frees stays in its free lists).
class ShardFile {
 public:
  ShardFile() = default;
  ShardFile(MappedBytes mapped, std::size_t size) : mapped_(std::move(mapped)), size_(size) {}
  explicit ShardFile(std::string read) : read_(std::move(read)), view_(read_) {}
  // Bytes that someone else keeps.
  explicit ShardFile(std::string_view kept) : view_(kept) {}
  ShardFile(ShardFile&& other) noexcept { *this = std::move(other); }
  ShardFile& operator=(ShardFile&& other) noexcept {
    const bool own_text = other.view_.data() == other.read_.data();
    mapped_ = std::move(other.mapped_);
    size_ = other.size_;
    read_ = std::move(other.read_);
    view_ = own_text ? std::string_view(read_) : other.view_;
    other.view_ = {};
    return *this;
  }
  std::string_view bytes() const {
    return mapped_.data() != nullptr ? std::string_view(mapped_.data(), size_) : view_;
  }

 private:
  MappedBytes mapped_;
  std::size_t size_ = 0;
  std::string read_;
  std::string_view view_;
};

// The shard file at `path`, at most kMaxShardFileBytes, as read_whole_file reads it and failing
// as it fails: a regular file of a known size is read into a mapping; anything else (no size, a
// size past the bound, a failed or short read, a file that grows) is left to read_whole_file.
Result<ShardFile> read_shard_file(const std::filesystem::path& path, MappedBytes* reuse = nullptr) {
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
  MappedBytes own;
  if (reuse != nullptr && reuse->size() < size + 1) *reuse = MappedBytes(size + size / 4 + 1);
  char* const into = reuse != nullptr ? reuse->data() : (own = MappedBytes(size + 1)).data();
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd, into + used, size + 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == size + 1) break;
  }
  ::close(fd);
  if (used != size) return by_read_whole_file();
  if (reuse != nullptr) return ShardFile(std::string_view(into, size));
  return ShardFile(std::move(own), size);
}

}  // namespace

// The records of a shard, or of a stretch of its text, as one thread builds them: names and
// fallback records in blocks of the part's own, stamps as positions into the part's own list
// until the load numbers them for the whole catalog.
struct Catalog::Part {
  PartRecords recs;  // text order; sorted by name (stably) before they join the catalog
  MappedBytes held;  // memory of the part's that `recs` lies in, if any
  Blocks blocks;     // the names and fallback records, unless they go to an arena
  std::deque<std::string> stamps;       // the part's distinct stamp texts, in order of first use
  std::optional<Error> failure;         // the part's failure, which ends the load that meets it
  bool ascending = true;                // the names strictly ascend in text order
  std::vector<std::uint32_t> stamp_of;  // per stamp of the part: its position in the catalog

  Part() : Part(kBlockBytes) {}
  explicit Part(std::size_t block_bytes) : blocks(block_bytes) {
    stamps.emplace_back();
    stamp_index_.assign(stamps.front(), 0);
  }

  static std::unique_ptr<Part> failed(Error e) {
    auto part = std::make_unique<Part>();
    part->failure = std::move(e);
    return part;
  }

  // Reads the shard file at `path` and decodes it in one pass; `before_text(size)` is called
  // before each buffer of its text is made (see inflate_shard).
  static std::unique_ptr<Part> read(std::string_view id, const std::filesystem::path& path,
                                    const TextIndex& packs, std::uint64_t count,
                                    const std::function<void(std::size_t)>& before_text) {
    Result<ShardFile> read = read_shard_file(path);
    if (!read) return failed(shard_failure(id, read.failure()));
    ShardFile file = std::move(read).value();
    Result<ShardText> text = inflate_shard(id, file.bytes(), kMaxShardText, before_text);
    file = ShardFile();
    if (!text) return failed(text.take_error());
    auto part = std::make_unique<Part>(text->view().size());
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
    packs_ = &packs;
    reserve(count, json.size());
    Status parsed = parse_shard(
        id, json, [&](const FileEntryView& e) { add(e); },
        [&](std::size_t offset) { text.release_before(offset); });
    if (!parsed) {
      failure = parsed.take_error();
    } else if (entry_failure_) {
      failure = std::move(entry_failure_);
    }
    if (failure) drop();
    return parsed.ok();
  }

  // Builds a record of each entry of the stretch [begin, end) of a verified shard text: names
  // and fallback records into `names`, the records into `room` (for at most `capacity`, as many as
  // the stretch can hold) or, without room, a list of the part's own. Returns false when the
  // stretch does not hold whole entries of the common form (see parse_stretch_quickly): then
  // nothing it built means anything, and the shard must be read in one pass. Else `failure`
  // holds the failure of its first bad entry, if any.
  bool build_stretch(std::string_view text, std::size_t begin, std::size_t end,
                     const TextIndex& packs, Blocks& names, Rec* room, std::size_t capacity) {
    packs_ = &packs;
    names_ = &names;
    if (room != nullptr) {
      recs.use(room, capacity);
    } else {
      recs.reserve(capacity);
    }
    const detail::EntrySink sink{
        this, [](void* part, const FileEntryView& e) { static_cast<Part*>(part)->add(e); },
        [](void*, std::size_t) {}};
    const bool whole_entries = detail::parse_stretch_quickly(text, begin, end, sink);
    if (whole_entries && entry_failure_) failure = std::move(entry_failure_);
    if (!whole_entries || failure) recs.clear();
    return whole_entries;
  }

  // Sorts the records by name, keeping text order among equal names, unless they are in order.
  void sort() {
    if (ascending || std::is_sorted(recs.begin(), recs.end(), name_less)) return;
    std::stable_sort(recs.begin(), recs.end(), name_less);
  }

 private:
  // Room for the records of `count` entries (as the manifest claims), within what `text_bytes`
  // of text can hold.
  void reserve(std::uint64_t count, std::size_t text_bytes) {
    recs.reserve(static_cast<std::size_t>(
        std::min({count, kMaxReservedRecs, std::uint64_t{text_bytes / kMinEntryBytes + 1}})));
  }

  // A failing part ends the load: nothing of it but the failure is needed.
  void drop() {
    recs.clear();
    blocks = Blocks();
    stamps = std::deque<std::string>();
  }

  // The record of one entry, unless an earlier entry failed. The whole text must parse before
  // its entries count: the first entry failure is kept and reported only when the rest of the
  // text is well-formed.
  void add(const FileEntryView& e) {
    if (entry_failure_) return;
    const std::uint32_t* pack = packs_->find(e.pack);
    if (!pack) return void(entry_failure_ = unknown_pack(e.name, e.pack));
    Rec rec;
    if (!decode_hex(e.hash, rec.hash)) return void(entry_failure_ = bad_hash(e.name));

    if (const std::uint32_t* stamp = stamp_index_.find(e.stamp)) {
      rec.stamp = *stamp;
    } else {
      stamps.emplace_back(e.stamp);
      rec.stamp = static_cast<std::uint32_t>(stamps.size() - 1);
      stamp_index_.assign(stamps.back(), rec.stamp);
    }
    rec.kind = e.kind.empty() ? 'u' : e.kind[0];

    if (!e.alt_pack.empty()) {
      const std::uint32_t* alt_pack = packs_->find(e.alt_pack);
      if (!alt_pack) return void(entry_failure_ = unknown_pack(e.name, e.alt_pack));
      Rec alt;
      if (!decode_hex(e.alt_hash, alt.hash)) return void(entry_failure_ = bad_hash(e.name));
      alt.offset = e.alt_offset;
      alt.size = e.alt_size;
      alt.pack = *alt_pack;
      alt.kind = rec.kind;
      rec.alt = alt_at(new (names_->take(sizeof(Rec), alignof(Rec))) Rec(alt));
    }

    rec.name = store_name(e.name);
    rec.offset = e.offset;
    rec.size = e.size;
    rec.pack = *pack;
    if (ascending && !recs.empty() && !(recs.back().name.view() < e.name)) ascending = false;
    recs.push_back(rec);
  }

  // Copies `name` into the part's blocks.
  RecName store_name(std::string_view name) {
    if (name.empty()) return RecName();
    if (name.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("record name longer than 4 GiB");
    }
    const auto size = static_cast<std::uint32_t>(name.size());
    char* at = names_->take(sizeof size + name.size(), 1);
    std::memcpy(at, &size, sizeof size);
    std::memcpy(at + sizeof size, name.data(), name.size());
    return name_at(at);
  }

  const TextIndex* packs_ = nullptr;
  Blocks* names_ = &blocks;                // where names and fallback records go
  TextIndex stamp_index_ = TextIndex(64);  // keys view `stamps`
  std::optional<Error> entry_failure_;
};

namespace {

// The number of "[" bytes in `text`.
std::size_t count_brackets(std::string_view text) {
  std::size_t count = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  const __m128i bracket = _mm_set1_epi8('[');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    count += static_cast<std::size_t>(
        std::popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bracket)))));
  }
#endif
  for (; p < end; ++p) count += *p == '[';
  return count;
}

// The stretches of a shard's text: [bounds[k], bounds[k + 1]) is stretch k.
std::vector<std::size_t> stretch_bounds(std::string_view text) {
  std::vector<std::size_t> bounds = {0};
  const std::size_t most = kStretchesPerThread * pool_threads();
  if (text.size() >= 2 * kStretchBytes && most > 1) {
    const std::size_t every = std::max(kStretchBytes, text.size() / most + 1);
    for (std::size_t cut : detail::stretch_cuts(text, every)) bounds.push_back(cut);
  }
  bounds.push_back(text.size());
  return bounds;
}

}  // namespace

// One shard of a load, from its file to its sorted records: read in one pass (`whole`: also a
// shard decoded ahead, or one that failed), or in stretches side by side.
struct Catalog::ShardLoad {
  std::string_view id;
  const std::filesystem::path* path = nullptr;
  std::uint64_t count = 0;  // what the manifest claims, to reserve

  std::unique_ptr<Part> whole;
  std::vector<std::unique_ptr<Part>> stretches;  // in text order, each sorted
  ShardText text;                                // while its stretches are read
  std::vector<std::size_t> bounds;
  std::atomic<std::size_t> unread = 0;  // stretches not yet read, and the text's check
  // The stretches read so far, and how many of the first ones are all read: the text below the
  // first one still unread goes back in whole huge pages (text_mutex guards the four).
  std::mutex text_mutex;
  std::vector<char> read;
  std::size_t read_prefix = 0;
  // Whether the text was found to be the one the shard's id names: until then nothing of it goes
  // back, since the check still reads it.
  bool checked = true;
  // The check's failure, when it failed; written before the check counts itself read (`unread`).
  std::optional<Error> check_failure;
  // The stretches' records, each stretch's laid after those that took room before it.
  MappedBytes records;
  std::atomic<std::size_t> records_taken = 0;  // in records
  // Its parts' copies into the catalog not yet made, once all of them are offered; until then,
  // and when some are never offered, more than any part count.
  std::atomic<std::size_t> uncopied = static_cast<std::size_t>(-1);
  std::size_t share = 0;  // bytes of the text budget held; the load's lock guards it
  bool done = false;      // read, or decoded ahead; the load's lock guards it

  // The shard's failure: its own, or that of its first failing stretch; null when it has none.
  const Error* failure() const {
    if (whole) return whole->failure ? &*whole->failure : nullptr;
    for (const auto& part : stretches) {
      if (part->failure) return &*part->failure;
    }
    return nullptr;
  }

  // Room for `n` records of a stretch among the shard's, or null when it is taken up (a count
  // from the stretch's brackets may exceed its entries).
  Rec* take_room(std::size_t n) {
    const std::size_t at = records_taken.fetch_add(n, std::memory_order_relaxed);
    if (at + n > records.size() / sizeof(Rec)) return nullptr;
    return reinterpret_cast<Rec*>(records.data()) + at;
  }

  // The stretches as one part: merged, with the shard's own stamp list, unless they follow each
  // other in name order (then they stay as they are). The merged records take the memory of the
  // text, when it has room for them, and the stretches' records are given back.
  void join_unless_in_order() {
    for (std::size_t k = 1; k < stretches.size(); ++k) {
      const PartRecords& before = stretches[k - 1]->recs;
      const PartRecords& after = stretches[k]->recs;
      // An empty stretch holds nothing to order (a stretch of whole entries is never empty).
      if (before.empty() || after.empty()) continue;
      if (after.front().name.view() < before.back().name.view()) return merge();
    }
  }

 private:
  void merge() {
    auto joined = std::make_unique<Part>();
    TextIndex stamp_index(256);
    stamp_index.assign(joined->stamps.front(), 0);
    std::vector<Run> runs;
    std::size_t total = 0;
    for (auto& part : stretches) {
      std::vector<std::uint32_t>& stamp_of = part->stamp_of;
      stamp_of.clear();
      for (std::string& s : part->stamps) {
        if (const std::uint32_t* at = stamp_index.find(s)) {
          stamp_of.push_back(*at);
          continue;
        }
        joined->stamps.push_back(std::move(s));
        const auto at = static_cast<std::uint32_t>(joined->stamps.size() - 1);
        stamp_index.assign(joined->stamps.back(), at);
        stamp_of.push_back(at);
      }
      runs.push_back({part->recs.data(), part->recs.data() + part->recs.size(), stamp_of.data()});
      total += part->recs.size();
    }
    if (text.view().size() >= total * sizeof(Rec)) {
      const std::size_t used = total * sizeof(Rec);
      text.release(used, text.view().size());
      joined->held = std::move(text).memory();
      joined->recs.use(reinterpret_cast<Rec*>(joined->held.data()), total, total);
    } else {
      joined->recs.resize(total);
    }
    // The stretches' records go back as the merge passes them, so that the shard holds them and
    // their merged copy at once only for a few pages of each.
    merge_runs(runs, joined->recs.data(), kShardMergeGiveBack);
    joined->ascending = false;
    stretches.clear();
    records = MappedBytes();
    whole = std::move(joined);
  }
};

// The load's shards and the threads that read them. Each thread starts the next shard as long as
// one is left (reads its file, inflates and checks its text), so that the long inflates begin as
// early as they can; else it reads a stretch of a shard that is ready, the earliest shard first;
// else it copies records into the catalog. The text that inflated shards hold at once stays
// within a budget: a thread that waits for it reads stretches meanwhile. A shard whose stretches
// do not all hold whole entries of the common form is read again in one pass, which gives what a
// load of one entry after another gives, failures and all.
//
// As the shards are done in manifest order, their parts' stamps are numbered for the catalog, and
// while the records so far are in name order they are copied to their place in `recs` (sized by
// the manifest's counts) by threads that have nothing else to do; `placed` tells whether that
// held to the end.
struct Catalog::Loader {
  Loader(const Top& top, const TextIndex& packs, std::vector<ShardLoad>& shards, std::size_t end,
         RecList& recs)
      : top(top),
        packs(packs),
        shards(shards),
        end(end),
        recs(recs),
        first_failure(end),
        budget_free(text_in_flight(pool_threads())),
        budget_total(budget_free) {
    for (std::size_t i = 0; i < end; ++i) {
      if (shards[i].whole) {
        shards[i].done = true;
      } else {
        ++unfinished;
      }
    }
    stamp_index.assign(stamps.front(), 0);
  }

  // Reads every shard before `end` that was not decoded ahead. Afterwards each holds its sorted
  // records or its failure, unless a shard before it failed; when none failed, every part's
  // stamps are numbered.
  void run() {
    {
      std::lock_guard lock(mutex);
      place_done_shards();
    }
    if (unfinished == 0 && copies.empty()) return;
    arenas.resize(std::min(std::max(unfinished, copies.size()), pool_threads()));
    for_each_index(arenas.size(), [&](std::size_t w) { work(arenas[w]); });
  }

  const Top& top;
  const TextIndex& packs;
  std::vector<ShardLoad>& shards;
  const std::size_t end;
  RecList& recs;
  std::atomic<std::size_t> first_failure;  // the earliest shard known to fail, or `end`
  // What the threads laid the stretches they read into, one arena each.
  std::vector<WorkerArena> arenas;
  // The parts in shard order, the catalog's stamp texts, and how many records are in place.
  std::vector<Part*> parts;
  std::deque<std::string> stamps = std::deque<std::string>(1);
  bool in_order = true;     // every part joined so far is in `recs`, in name order
  std::size_t written = 0;  // the records in `recs`: those of parts[0, placed)
  std::size_t placed = 0;

 private:
  void work(WorkerArena& arena) {
    for (;;) {
      std::unique_lock lock(mutex);
      changed.wait(
          lock, [&] { return next < end || !ready.empty() || !copies.empty() || unfinished == 0; });
      if (next < end) {
        const std::size_t i = next++;
        lock.unlock();
        start(i, arena);
      } else if (!ready.empty()) {
        const auto [i, k] = *ready.begin();
        ready.erase(ready.begin());
        lock.unlock();
        arena.file = MappedBytes();  // no shard is left to start
        read_stretch(i, k, arena);
      } else if (!copies.empty()) {
        const Copy c = copies.front();
        copies.pop_front();
        lock.unlock();
        copy(*c.part, c.at, c.shard);
      } else {
        return;
      }
    }
  }

  // Reads and inflates shard i, then reads it in one pass or offers its stretches.
  void start(std::size_t i, WorkerArena& arena) {
    ShardLoad& shard = shards[i];
    if (shard.whole) return;  // decoded ahead
    if (i > first_failure.load(std::memory_order_relaxed)) return finish(i);
    const std::string& id = top.shards[i].id;
    Result<ShardFile> file = read_shard_file(*shard.path, &arena.file);
    if (!file) {
      shard.whole = Part::failed(shard_failure(id, file.failure()));
      return finish(i);
    }
    // The file's bytes go once the text is inflated, before it is hashed, and so does the buffer
    // they were read into when no shard is left to start: the file and its text are held at once
    // only while it inflates.
    const auto inflated = [&] {
      *file = ShardFile();
      std::lock_guard lock(mutex);
      if (next >= end) arena.file = MappedBytes();
    };
    // The last shards to start are checked against their ids while other threads read their
    // stretches, since nothing else is left for those threads to do; the earlier ones are checked
    // first, so that their texts and their records are not held at once.
    const bool last = [&] {
      std::lock_guard lock(mutex);
      return next >= end;
    }();
    const auto reserve = [&](std::size_t size) { hold(shard, size, arena); };
    Result<ShardText> text =
        last ? inflate_shard_unchecked(id, file->bytes(), kMaxShardText, reserve, inflated)
             : inflate_shard(id, file->bytes(), kMaxShardText, reserve, inflated);
    file = ShardFile();
    if (!text) {
      shard.whole = Part::failed(text.take_error());
      return finish(i);
    }
    std::vector<std::size_t> bounds = stretch_bounds(text->view());
    if (bounds.size() <= 2 && last) {
      if (Status checked = check_shard_text(id, text->view()); !checked) {
        shard.whole = Part::failed(checked.take_error());
        return finish(i);
      }
    }
    if (bounds.size() <= 2) {
      shard.whole = std::make_unique<Part>(text->view().size());
      shard.whole->build(id, *text, packs, shard.count);
      *text = ShardText();
      return finish(i);
    }
    const std::size_t stretches = bounds.size() - 1;
    // Room for as many records as the text can hold, and the last (part empty) page of each
    // stretch's room.
    shard.records =
        MappedBytes((text->view().size() / kMinEntryBytes + 1 + 64 * stretches) * sizeof(Rec));
    shard.text = std::move(text).value();
    shard.bounds = std::move(bounds);
    shard.stretches.resize(stretches);
    shard.read.assign(stretches, 0);
    shard.read_prefix = 0;
    shard.checked = !last;
    // The check counts as one more stretch to read.
    shard.unread.store(stretches + (last ? 1 : 0), std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex);
      for (std::size_t k = 0; k < stretches; ++k) ready.emplace(i, k);
    }
    changed.notify_all();
    if (last) check_text(i, arena);
  }

  // Checks shard i's text against its id while its stretches are read (as untrusted bytes:
  // nothing they give counts unless the check passes), then lets the text go back behind the
  // stretches read so far.
  void check_text(std::size_t i, WorkerArena& arena) {
    ShardLoad& shard = shards[i];
    if (Status checked = check_shard_text(shard.id, shard.text.view()); !checked) {
      shard.check_failure = checked.take_error();
    }
    {
      std::lock_guard lock(shard.text_mutex);
      shard.checked = true;
      if (shard.read_prefix > 0) shard.text.release_before(shard.bounds[shard.read_prefix]);
    }
    if (shard.unread.fetch_sub(1, std::memory_order_acq_rel) == 1) read_all(i, arena);
  }

  void read_stretch(std::size_t i, std::size_t k, WorkerArena& arena) {
    ShardLoad& shard = shards[i];
    const std::string_view text = shard.text.view();
    const std::size_t begin = shard.bounds[k], stop = shard.bounds[k + 1];
    auto part = std::make_unique<Part>();
    bool whole_entries = false;
    if (i <= first_failure.load(std::memory_order_relaxed)) {
      // Every entry of the common form starts with a bracket, and takes kMinEntryBytes and a
      // comma at the least (but the last one).
      const std::size_t most = std::min(count_brackets(text.substr(begin, stop - begin)),
                                        (stop - begin) / kMinEntryBytes + 1);
      whole_entries =
          part->build_stretch(text, begin, stop, packs, arena.names, shard.take_room(most), most);
      if (whole_entries) part->sort();
    }
    if (!whole_entries) part.reset();
    shard.stretches[k] = std::move(part);
    give_back_read_text(shard, k);
    if (shard.unread.fetch_sub(1, std::memory_order_acq_rel) == 1) read_all(i, arena);
  }

  // Nothing reads a stretch's text again once it is read: its records hold copies of what they
  // need, a shard whose stretches fail is read again from its file, and a neighbouring stretch
  // that reads past its own end fails whatever it finds there. So the text goes back as the
  // stretches are read rather than whole after the last one: the records grow while the text
  // shrinks, instead of both being held at once. It goes back from the front and in whole huge
  // pages only: a huge page split in two, and a give-back for every stretch, would cost the
  // other threads of the load more than the memory is worth.
  static void give_back_read_text(ShardLoad& shard, std::size_t k) {
    std::lock_guard lock(shard.text_mutex);
    shard.read[k] = 1;
    const std::size_t from = shard.read_prefix;
    while (shard.read_prefix < shard.read.size() && shard.read[shard.read_prefix] != 0) {
      ++shard.read_prefix;
    }
    if (shard.checked && shard.read_prefix > from) {
      shard.text.release_before(shard.bounds[shard.read_prefix]);
    }
  }

  // Every stretch of shard i was read: the shard's records, or its failure.
  void read_all(std::size_t i, WorkerArena& arena) {
    ShardLoad& shard = shards[i];
    if (i > first_failure.load(std::memory_order_relaxed)) {
      shard.stretches.clear();
      shard.text = ShardText();
      shard.records = MappedBytes();
      return finish(i);
    }
    if (shard.check_failure) {
      // Whatever its stretches gave, a text that is not the shard's fails as a mismatch, as it
      // does in one pass.
      shard.stretches.clear();
      shard.text = ShardText();
      shard.records = MappedBytes();
      shard.whole = Part::failed(std::move(*shard.check_failure));
      return finish(i);
    }
    const bool whole_entries = std::all_of(shard.stretches.begin(), shard.stretches.end(),
                                           [](const auto& part) { return part != nullptr; });
    if (!whole_entries) {
      // Read in one pass.
      shard.stretches.clear();
      shard.text = ShardText();
      shard.records = MappedBytes();
      shard.whole = Part::read(top.shards[i].id, *shard.path, packs, shard.count,
                               [&](std::size_t size) { hold(shard, size, arena); });
    } else if (!shard.failure()) {
      shard.join_unless_in_order();
    }
    shard.text = ShardText();
    finish(i);
  }

  // Shard i is done: what it holds of the text budget goes back, a failure stops the shards after
  // it from being read, and the shards done in order join the catalog.
  void finish(std::size_t i) {
    ShardLoad& shard = shards[i];
    if (shard.whole && !shard.whole->failure) shard.whole->sort();
    if (shard.failure()) {
      std::size_t known = first_failure.load(std::memory_order_relaxed);
      while (i < known && !first_failure.compare_exchange_weak(known, i)) {
      }
    }
    {
      std::lock_guard lock(mutex);
      budget_free += std::exchange(shard.share, 0);
      --unfinished;
      shard.done = true;
      place_done_shards();
    }
    changed.notify_all();
  }

  // Joins the shards that are done, in order, up to the first that is not or that failed: numbers
  // their parts' stamps and, while the records stay in name order and within `recs`, offers the
  // copies of the parts to their places. The caller holds `mutex`.
  void place_done_shards() {
    for (; joined < end && shards[joined].done; ++joined) {
      ShardLoad& shard = shards[joined];
      if (shard.failure()) return;
      std::vector<Part*> of_shard;
      if (shard.whole) {
        of_shard.push_back(shard.whole.get());
      } else {
        for (auto& part : shard.stretches) of_shard.push_back(part.get());
      }
      std::size_t offered = 0;
      for (Part* part : of_shard) {
        number_stamps(*part);
        parts.push_back(part);
        if (in_order && !part->recs.empty()) {
          const std::size_t size = part->recs.size();
          if ((written > 0 && part->recs.front().name.view() < last_name) ||
              size > recs.size() - written) {
            in_order = false;
          } else {
            copies.push_back({part, written, joined});
            written += size;
            last_name = part->recs.back().name.view();
            ++offered;
          }
        }
        if (in_order) placed = parts.size();
      }
      // Once every part is copied, the shard's records are needed no more.
      if (in_order) {
        if (offered == 0) {
          shard.records = MappedBytes();
        } else {
          shard.uncopied.store(offered, std::memory_order_relaxed);
        }
      }
    }
  }

  // The catalog's stamp positions of `part`'s stamps: those of earlier parts, or new ones after
  // them, in the part's order of first use. The caller holds `mutex`.
  void number_stamps(Part& part) {
    part.stamp_of.clear();
    for (std::string& s : part.stamps) {
      if (const std::uint32_t* at = stamp_index.find(s)) {
        part.stamp_of.push_back(*at);
        continue;
      }
      stamps.push_back(std::move(s));
      const auto at = static_cast<std::uint32_t>(stamps.size() - 1);
      stamp_index.assign(stamps.back(), at);
      part.stamp_of.push_back(at);
    }
  }

  // Puts the records of `part` (of shard i) at recs[at...] with the catalog's stamp positions.
  // The records of the part, and those of its shard once the last of them is copied, are given
  // back.
  void copy(Part& part, std::size_t at, std::size_t i) {
    Rec* out = recs.data() + at;
    for (const Rec& rec : part.recs) put(out++, rec, part.stamp_of.data());
    part.recs.clear();
    part.held = MappedBytes();
    ShardLoad& shard = shards[i];
    if (shard.uncopied.fetch_sub(1, std::memory_order_acq_rel) == 1) shard.records = MappedBytes();
  }

  // Holds `bytes` of the text budget for `shard` (at most all of it) instead of what it held,
  // reading stretches of other shards while it waits.
  void hold(ShardLoad& shard, std::size_t bytes, WorkerArena& arena) {
    const std::size_t want = std::min(bytes, budget_total);
    std::unique_lock lock(mutex);
    budget_free += std::exchange(shard.share, 0);
    changed.notify_all();
    while (budget_free < want) {
      if (ready.empty()) {
        changed.wait(lock);
        continue;
      }
      const auto [i, k] = *ready.begin();
      ready.erase(ready.begin());
      lock.unlock();
      read_stretch(i, k, arena);
      lock.lock();
    }
    budget_free -= want;
    shard.share = want;
  }

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by `mutex`:
  std::size_t next = 0;                                 // the next shard to start
  std::set<std::pair<std::size_t, std::size_t>> ready;  // (shard, stretch) to read
  struct Copy {
    Part* part;
    std::size_t at;     // where its records go
    std::size_t shard;  // its shard
  };
  std::deque<Copy> copies;
  std::size_t unfinished = 0;  // shards to read that are not done
  std::size_t budget_free;     // of the text budget
  const std::size_t budget_total;
  std::size_t joined = 0;      // the shards before it have joined the catalog
  std::string_view last_name;  // that of the last record put in `recs` (in the name blocks)
  TextIndex stamp_index = TextIndex(256);  // keys view `stamps`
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

namespace {

// Refuses a manifest with more groups than a group position can tell apart.
Status refuse_too_many_groups(const Top& top) {
  if (top.groups.size() > kMaxGroups) {
    return fail(vo::format("manifest lists {} content groups; at most {} are supported",
                           top.groups.size(), kMaxGroups));
  }
  return {};
}

// The records that the manifest claims for the shards before `end`, within the bounds on what a
// load reserves from the counts.
std::size_t claimed_records(const std::vector<ShardRef>& shards, std::size_t end) {
  std::uint64_t claimed = 0;
  for (std::size_t i = 0; i < end; ++i)
    claimed += std::min<std::uint64_t>(shards[i].count, kMaxReservedRecs);
  return static_cast<std::size_t>(std::min(claimed, kMaxReservedTotal));
}

// Writes the records of `runs`, which follow each other in name order, to `out` one run after
// another, the runs side by side on the worker pool.
void lay_end_to_end(const std::vector<Run>& runs, Rec* out) {
  std::vector<std::size_t> at(runs.size() + 1, 0);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    at[r + 1] = at[r] + static_cast<std::size_t>(runs[r].end - runs[r].begin);
  }
  for_each_index(runs.size(), [&](std::size_t r) {
    Rec* to = out + at[r];
    for (const Rec* rec = runs[r].begin; rec != runs[r].end; ++rec) {
      put(to++, *rec, runs[r].stamp_of);
    }
  });
}

}  // namespace

Result<Catalog> Catalog::load(Top top, const IndexPathOf& index_path_of, DecodedShards* ahead) {
  if (auto refused = refuse_too_many_groups(top); !refused) return refused.take_error();
  Catalog cat;
  cat.top = std::move(top);
  const Top& t = cat.top;
  cat.number_packs_and_groups();
  // Keys view the map keys of `t.packs`, which stay in place for the whole load.
  const TextIndex pack_index = index_packs(t.packs);

  const std::size_t n = t.shards.size();
  std::vector<ShardLoad> shards(n);
  std::vector<std::filesystem::path> paths(n);
  const std::size_t end = cat.take_decoded_or_locate_shards(index_path_of, ahead, shards, paths);
  // The records' place, as many as the manifest claims (within a bound): the shards that are in
  // name order are copied into it as they join.
  cat.recs.resize(claimed_records(t.shards, end));
  sort_shards_decoded_ahead(shards, end);
  Loader loader(t, pack_index, shards, end, cat.recs);
  loader.run();
  if (const Error* failure = earliest_failure(shards, end)) return *failure;
  cat.adopt_name_blocks(loader);
  cat.put_records_in_name_order(loader);
  // What the shards and the threads held goes while the search is built beside the records: the
  // search reads only the catalog's records and names, and giving back that much memory takes
  // about as long as the search's build.
  for_each_index(2, [&](std::size_t k) {
    if (k == 0) {
      shards.clear();
      loader.arenas.clear();
    } else {
      cat.search_ = NameSearch(cat.recs.size(), &rec_name_at, cat.recs.data());
    }
  });
  cat.take_stamps(loader);
  return cat;
}

void Catalog::number_packs_and_groups() {
  pack_names.reserve(top.packs.size());
  for (const auto& [name, info] : top.packs) pack_names.push_back(name);

  // A name listed twice in `groups` stands for its later position.
  for (std::size_t i = 0; i < top.groups.size(); ++i) {
    group_positions_.insert_or_assign(top.groups[i], static_cast<std::uint16_t>(i));
  }
  pack_group.reserve(top.packs.size());
  for (const auto& [name, info] : top.packs) {
    pack_group.push_back(info.group.empty() ? kNoGroup : group_position(info.group));
  }
}

std::size_t Catalog::take_decoded_or_locate_shards(const IndexPathOf& index_path_of,
                                                   DecodedShards* ahead,
                                                   std::vector<ShardLoad>& shards,
                                                   std::vector<std::filesystem::path>& paths) {
  DecodedShards::State* held = ahead && ahead->state_ && ahead->state_->pack_names == pack_names
                                   ? ahead->state_.get()
                                   : nullptr;
  const std::size_t n = top.shards.size();
  std::size_t end = n;
  for (std::size_t i = 0; i < n && end == n; ++i) {
    const std::string& id = top.shards[i].id;
    shards[i].id = id;
    shards[i].count = top.shards[i].count;
    shards[i].path = &paths[i];
    // An id of any other form never becomes a path.
    if (!is_shard_id(id)) {
      shards[i].whole = Part::failed(shard_hash_mismatch(id));
      end = i + 1;
      break;
    }
    if (held) {
      if (auto it = held->parts.find(id); it != held->parts.end()) {
        shards[i].whole = std::move(it->second);
        held->parts.erase(it);
        if (shards[i].whole->failure) end = i + 1;
        continue;
      }
    }
    paths[i] = index_path_of(id);
  }
  return end;
}

void Catalog::sort_shards_decoded_ahead(std::vector<ShardLoad>& shards, std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    if (shards[i].whole && !shards[i].whole->failure) shards[i].whole->sort();
  }
}

const Error* Catalog::earliest_failure(const std::vector<ShardLoad>& shards, std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    if (const Error* failure = shards[i].failure()) return failure;
  }
  return nullptr;
}

void Catalog::adopt_name_blocks(Loader& loader) {
  for (Part* part : loader.parts) part->blocks.move_to(blocks_);
  for (WorkerArena& arena : loader.arenas) arena.names.move_to(blocks_);
}

void Catalog::put_records_in_name_order(Loader& loader) {
  if (loader.in_order) {
    recs.resize(loader.written);
    return;
  }
  // The records in place so far, then every other part: laid end to end when they are in order
  // (the manifest claimed too few), else merged. Each run is sorted, and equal names stay in
  // shard order.
  std::vector<Run> runs;
  std::size_t total = loader.written;
  bool in_order = true;
  if (loader.written > 0) runs.push_back({recs.data(), recs.data() + loader.written});
  for (std::size_t p = loader.placed; p < loader.parts.size(); ++p) {
    Part* part = loader.parts[p];
    if (part->recs.empty()) continue;
    if (!runs.empty() && part->recs.front().name.view() < runs.back().end[-1].name.view()) {
      in_order = false;
    }
    runs.push_back(
        {part->recs.data(), part->recs.data() + part->recs.size(), part->stamp_of.data()});
    total += part->recs.size();
  }
  RecList sorted;
  sorted.resize(total);
  if (in_order) {
    lay_end_to_end(runs, sorted.data());
  } else {
    parallel_merge(runs, total, sorted.data());
  }
  recs.swap(sorted);
}

void Catalog::take_stamps(Loader& loader) {
  std::deque<std::string>& stamp_list = loader.stamps;
  stamps.reserve(stamp_list.size());
  for (std::string& s : stamp_list) stamps.push_back(std::move(s));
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
