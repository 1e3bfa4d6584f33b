// The merge of sorted runs of catalog records into one list in name order, as the catalog's load
// uses it: on the calling thread (the stretches of one shard), or on the worker pool (the shards
// of a catalog that do not follow each other in name order). Either way the result is the stable
// sort of the runs laid end to end, each record's stamp position renumbered as its run says, and
// the memory of the records read is given back as the merge goes: the runs shrink as the output
// grows.
//
// Thread safety: any thread may run a merge, and merges of other runs into other outputs may run
// beside it. A merge writes its output and the stamps of the fallback records it writes, and gives
// back pages of its runs (which read as zero bytes afterwards): nothing else may read or write
// them while it runs, nor read the runs once it has given them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vopack/catalog.h"

namespace vo::vopack {

// One sorted run of records, and what its stamp positions become where it is written (none: they
// stay).
struct Run {
  const Rec* begin;
  const Rec* end;
  const std::uint32_t* stamp_of = nullptr;
};

// Writes `rec` at `out` with its stamp position (and its fallback's) as `stamp_of` says.
inline void put(Rec* out, const Rec& rec, const std::uint32_t* stamp_of) {
  std::memcpy(static_cast<void*>(out), &rec, sizeof(Rec));
  if (stamp_of == nullptr) return;
  out->stamp = stamp_of[rec.stamp];
  // The fallback lies in the catalog's own blocks, which the load writes.
  if (out->alt) const_cast<Rec*>(out->alt.get())->stamp = out->stamp;
}

// Writes the records of `runs`, each sorted by name, to `out` in name order; of equal names the
// one of the earlier run comes first, so the result is the stable sort of the runs laid end to
// end. A binary heap of the runs' heads, keyed by (name, run). With `give_back_every`, the memory
// of what every run has given is given back each time that many records are written (the
// records of the runs are read no more afterwards), so that the runs shrink as `out` grows.
void merge_runs(std::vector<Run> runs, Rec* out, std::size_t give_back_every = 0);

// Merges `runs` into `out` as merge_runs does, on the worker pool: the names are cut at
// splitters taken from the runs, every run is cut at each splitter's lower bound (so that equal
// names stay in one piece), and the pieces between two splitters are merged each on its own, in
// order; each piece gives back the whole pages of what it read as it ends, and the pages that
// pieces share at their ends go back once the pieces before the first one still open have all
// ended. The records of the runs are read no more afterwards.
void parallel_merge(const std::vector<Run>& runs, std::size_t total, Rec* out);

}  // namespace vo::vopack
