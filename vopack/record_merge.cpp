#include "vopack/record_merge.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/worker_pool.h"
#include "vopack/mapped_memory.h"

namespace vo::vopack {

namespace {

// The merge writes the records in pieces of about this many, in order, and gives back the memory
// of the records it has read as it goes.
constexpr std::size_t kMergePieceRecords = 16384;

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Gives back the memory of the whole pages within [begin, end) of records that are read no more;
// they read as zero bytes afterwards.
void give_back(const Rec* begin, const Rec* end) {
  const std::size_t page = page_size();
  const auto from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const auto to = reinterpret_cast<std::uintptr_t>(end) / page * page;
  if (to > from) release_pages(reinterpret_cast<void*>(from), to - from);
}

// The start of the page that holds `rec`, or `first` when that lies after it: a give-back that
// begins there takes in the page that the give-back before it had to keep (records after its end
// were still to be read) without reaching into memory before the run.
const Rec* page_start(const Rec* rec, const Rec* first) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(rec) / page_size() * page_size();
  return reinterpret_cast<const Rec*>(std::max(at, reinterpret_cast<std::uintptr_t>(first)));
}

}  // namespace

// Writes the records of `runs`, each sorted by name, to `out` in name order; of equal names the
// one of the earlier run comes first, so the result is the stable sort of the runs laid end to
// end. A binary heap of the runs' heads, keyed by (name, run). With `give_back_every`, the memory
// of what every run has given is given back each time that many records are written (the
// records of the runs are read no more afterwards), so that the runs shrink as `out` grows.
void merge_runs(std::vector<Run> runs, Rec* out, std::size_t give_back_every) {
  std::erase_if(runs, [](const Run& r) { return r.begin == r.end; });
  std::vector<const Rec*> first, given;  // per run: its first record, and where it was given to
  for (const Run& run : runs) first.push_back(run.begin);
  given = first;
  std::size_t unreturned = 0;  // records written since the last give-back
  const auto give_back_read = [&] {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      give_back(page_start(given[r], first[r]), runs[r].begin);
      given[r] = runs[r].begin;
    }
  };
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
    put(out++, *run.begin++, run.stamp_of);
    if (run.begin == run.end) {
      heap.front() = heap.back();
      heap.pop_back();
    }
    if (!heap.empty()) sift_down(0);
    if (give_back_every != 0 && ++unreturned == give_back_every) {
      give_back_read();
      unreturned = 0;
    }
  }
}

// Merges `runs` into `out` as merge_runs does, on the worker pool: the names are cut at
// splitters taken from the runs, every run is cut at each splitter's lower bound (so that equal
// names stay in one piece), and the pieces between two splitters are merged each on its own, in
// order; each piece gives back the whole pages of what it read as it ends, and the pages that
// pieces share at their ends go back once the pieces before the first one still open have all
// ended. The records of the runs are read no more afterwards.
void parallel_merge(const std::vector<Run>& runs, std::size_t total, Rec* out) {
  const std::size_t pieces = std::max<std::size_t>(total / kMergePieceRecords, 1);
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
  const std::size_t cut_count = splitters.size() + 2;
  std::vector<std::vector<const Rec*>> cuts(cut_count, std::vector<const Rec*>(runs.size()));
  for_each_index(runs.size(), [&](std::size_t r) {
    cuts.front()[r] = runs[r].begin;
    cuts.back()[r] = runs[r].end;
    const Rec* from = runs[r].begin;
    for (std::size_t j = 0; j < splitters.size(); ++j) {
      from = std::lower_bound(
          from, runs[r].end, splitters[j],
          [](const Rec& rec, std::string_view key) { return rec.name.view() < key; });
      cuts[j + 1][r] = from;
    }
  });
  std::vector<std::size_t> offsets(cut_count, 0);
  for (std::size_t j = 0; j + 1 < cut_count; ++j) {
    std::size_t size = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      size += static_cast<std::size_t>(cuts[j + 1][r] - cuts[j][r]);
    }
    offsets[j + 1] = offsets[j] + size;
  }
  // The pieces end out of order; the one that finds the pieces before it all ended gives back
  // the pages they share.
  const std::size_t piece_count = cut_count - 1;
  std::unique_ptr<std::atomic<bool>[]> ended(new std::atomic<bool>[piece_count]);
  for (std::size_t j = 0; j < piece_count; ++j) ended[j].store(false, std::memory_order_relaxed);
  std::mutex giving;
  std::size_t given = 0;  // the pieces whose records were given back; guarded by `giving`
  std::atomic<std::size_t> next = 0;
  for_each_index(std::min(piece_count, pool_threads()), [&](std::size_t) {
    for (std::size_t j; (j = next.fetch_add(1, std::memory_order_relaxed)) < piece_count;) {
      std::vector<Run> piece(runs.size());
      for (std::size_t r = 0; r < runs.size(); ++r) {
        piece[r] = {cuts[j][r], cuts[j + 1][r], runs[r].stamp_of};
      }
      merge_runs(std::move(piece), out + offsets[j]);
      // The whole pages of what this piece read go back at once, whatever the pieces before it
      // do: a piece that waits for its thread must not keep every later piece's pages.
      for (std::size_t r = 0; r < runs.size(); ++r) give_back(cuts[j][r], cuts[j + 1][r]);
      ended[j].store(true, std::memory_order_release);
      std::lock_guard lock(giving);
      const std::size_t from = given;
      while (given < piece_count && ended[given].load(std::memory_order_acquire)) ++given;
      if (given == from) continue;
      for (std::size_t r = 0; r < runs.size(); ++r) {
        give_back(page_start(cuts[from][r], runs[r].begin), cuts[given][r]);
      }
    }
  });
}

}  // namespace vo::vopack
