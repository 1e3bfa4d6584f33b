// BackgroundSha256: the SHA-256 of a stream of bytes, computed on a thread of its own while the
// caller goes on with its work, so that a transfer pays for a copy of its bytes instead of their
// digest. update() copies the bytes into one of a few fixed blocks and hands each full block to
// the hashing thread; it waits only when every block is still being hashed. A caller that also
// writes the bytes out can gather them in those blocks itself (space(), commit(), pending(),
// hand_over()) and write each handed block while it is hashed, so the bytes are copied once. When
// no thread can be started, the bytes are hashed on the caller's thread. Either way the digest is
// that of one vopack::crypto::Sha256 over the same bytes in the same order.
//
// Thread safety: one object is used from one thread at a time. Its own thread runs from the first
// update() or space() to finish() or the destructor, which both wait for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "base/result.h"
#include "vopack/crypto.h"

namespace vo {

class BackgroundSha256 {
 public:
  // The size of each block: the most bytes pending() can hold.
  static constexpr std::size_t kBlockBytes = 1 << 20;
  // The number of blocks used in turn.
  static constexpr std::size_t kBlocks = 4;

  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Before any other byte is fed only: feeds every byte of the regular file at `path`, on the
  // calling thread, and gives their count; or the I/O error (see hash_file_into), after which the
  // digest covers an unknown part of the file.
  Result<std::uint64_t> add_file(const std::filesystem::path& path);
  // Feeds `bytes`; they may be reused once the call returns.
  void update(std::span<const std::uint8_t> bytes);

  // Gathering in place. space() is the free end of the block being filled (never empty); bytes
  // the caller puts at its start are fed by commit() with their count. pending() is what was fed
  // since the last hand-over, at most kBlockBytes; hand_over() gives it to the hashing thread,
  // when it is not empty, and makes room for the next block. The bytes of a handed block stay
  // readable and unchanged until blocks_in_turn() - 1 more blocks have been handed over: its
  // place is the one that space() offers after that.
  std::span<std::uint8_t> space();
  void commit(std::size_t n);
  std::span<const std::uint8_t> pending() const;
  void hand_over();
  // After the first space() or update(): how many blocks are used in turn, kBlocks, or 1 when no
  // thread could be started.
  std::size_t blocks_in_turn() const { return inline_ ? 1 : kBlocks; }
  // The digest of everything fed. Once only; nothing may be fed after it.
  vopack::crypto::Sha256Digest finish();

 private:
  // Allocates the blocks and starts the hashing thread, on the first use of a block.
  void start();
  // The block being filled.
  std::uint8_t* block() const { return blocks_.get() + (handed_ % kBlocks) * kBlockBytes; }
  // The hashing thread: hashes each handed block in order until told to end.
  void hash_blocks();
  // Tells the hashing thread to end after the blocks handed to it, and waits for it.
  void stop();

  vopack::crypto::Sha256 sha_;  // the caller's before the thread starts, then the thread's
  std::unique_ptr<std::uint8_t[]> blocks_;  // kBlocks blocks of kBlockBytes, used in turn
  std::size_t fill_ = 0;                    // bytes in the block being filled
  bool inline_ = false;  // no thread could be started: block 0 only, hashed on the caller's
  std::thread thread_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::size_t sizes_[kBlocks] = {};  // the bytes of each handed block
  std::uint64_t handed_ = 0;  // blocks handed over in all; block i is i % kBlocks; changed only by
                              // the caller, which reads it without the lock
  std::uint64_t hashed_ = 0;  // blocks hashed in all; never above handed_
  bool ending_ = false;       // no block follows those handed over
};

}  // namespace vo
