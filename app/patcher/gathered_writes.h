// GatheredWrites: the pieces of a body, as small as the HTTP client hands them over, gathered into
// the blocks of a BackgroundSha256 (kBlockBytes each) and written to a file one block per write.
// Each full block is written on a thread of its own while the BackgroundSha256 hashes it on
// another and the caller fills the next one, so a transfer pays for one copy of its bytes and
// neither the writes nor the digest hold up its reads. A byte is in the file only once its block
// has been written: write_out() writes what is gathered and waits until every block is in the
// file (a caller does so before it reports progress, and before it keeps, flushes or hashes the
// file). When no thread can be started, the blocks are written on the caller's thread.
//
// Thread safety: one object and its BackgroundSha256 are used from one thread at a time. The
// writing thread runs from the construction to the destruction, which waits for it after the
// blocks handed to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "app/patcher/background_sha256.h"
#include "base/result.h"

namespace vo {

class GatheredWrites {
 public:
  // Writes to the open file `fd` at its offset, gathering in and hashing with `sha`, of which no
  // byte may have been gathered yet; both must outlive the object.
  GatheredWrites(int fd, BackgroundSha256& sha);
  ~GatheredWrites();
  GatheredWrites(const GatheredWrites&) = delete;
  GatheredWrites& operator=(const GatheredWrites&) = delete;

  // Gathers `bytes`; each block they fill goes to be written. Fails with the error of a write that
  // failed (this block's or an earlier one's); from then on nothing more is written.
  Status add(std::span<const std::uint8_t> bytes);
  // Writes out what is gathered and waits until every byte added is in the file, or gives the
  // first write's failure.
  Status write_out();
  // Bytes in the file so far: every byte added, after a successful write_out().
  std::uint64_t written() const;

 private:
  // Hands the gathered block to the hashing and the writing threads; then waits until the block
  // that space() offers next is written, and gives the first failure.
  Status hand_over();
  // The writing thread: writes each handed block in order until told to end.
  void write_blocks();
  // Writes one block; records the first failure, after which nothing more is written.
  void write_block(std::span<const std::uint8_t> block);

  const int fd_;
  BackgroundSha256& sha_;
  std::thread thread_;   // the writing thread; not joinable when none could be started
  bool inline_ = false;  // no writing thread: each block is written as it is handed over

  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::deque<std::span<const std::uint8_t>> queue_;  // handed blocks not yet written, the first
                                                     // possibly being written
  std::optional<Error> failure_;                     // the first write that failed
  std::uint64_t written_ = 0;
  bool ending_ = false;  // no block follows those handed over
};

}  // namespace vo
