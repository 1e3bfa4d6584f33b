/*
 * Hashes a stream through a ring of fixed blocks: the caller fills one while the hashing thread
 * works through those handed over, in order. The counts handed_ and hashed_ carry the hand-off,
 * and changed_ wakes either side. sha_ has no lock, so one thread at a time owns it: the caller
 * during add_file(), the hashing thread once started, and the caller again after stop() has joined
 * it.
 */
#include "app/patcher/background_sha256.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "vopack/file_hash.h"

namespace vo {

BackgroundSha256::BackgroundSha256() = default;

BackgroundSha256::~BackgroundSha256() {
  stop();
}

Result<std::uint64_t> BackgroundSha256::add_file(const std::filesystem::path& path) {
  return vopack::hash_file_into(path, sha_);
}

void BackgroundSha256::start() {
  blocks_.reset(new std::uint8_t[kBlocks * kBlockBytes]);
  try {
    thread_ = std::thread([this] { hash_blocks(); });
  } catch (const std::system_error&) {
    inline_ = true;  // one block, hashed as it is handed over
  }
}

void BackgroundSha256::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::span<std::uint8_t> room = space();
    const std::size_t n = std::min(bytes.size(), room.size());
    std::memcpy(room.data(), bytes.data(), n);
    commit(n);
    bytes = bytes.subspan(n);
    if (n == room.size()) hand_over();
  }
}

std::span<std::uint8_t> BackgroundSha256::space() {
  if (!blocks_) start();
  // The block being filled is free: hand_over() waited for it.
  return {block() + fill_, kBlockBytes - fill_};
}

void BackgroundSha256::commit(std::size_t n) {
  fill_ += n;
}

std::span<const std::uint8_t> BackgroundSha256::pending() const {
  if (!blocks_) return {};
  return {block(), fill_};
}

void BackgroundSha256::hand_over() {
  if (fill_ == 0) return;
  if (inline_) {
    // handed_ stays 0 on this path, so block() remains block 0 and is free again at once.
    sha_.update({block(), fill_});
    fill_ = 0;
    return;
  }
  std::unique_lock lock(mutex_);
  sizes_[handed_ % kBlocks] = fill_;
  ++handed_;
  fill_ = 0;
  changed_.notify_all();
  // Waits until the next slot is free. With four blocks handed over and none hashed, 4 - 0 < 4 is
  // false; once block 0 is hashed, slot 4 % 4 = 0 can be filled again.
  changed_.wait(lock, [this] { return handed_ - hashed_ < kBlocks; });
}

void BackgroundSha256::hash_blocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return hashed_ < handed_ || ending_; });
    if (hashed_ == handed_) return;  // ending, and every block is hashed
    const std::size_t slot = hashed_ % kBlocks;
    const std::size_t size = sizes_[slot];
    // Hashing runs unlocked so the caller can hand over more meanwhile; the slot is not reused,
    // since hashed_ rises only afterwards.
    lock.unlock();
    sha_.update({blocks_.get() + slot * kBlockBytes, size});
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

void BackgroundSha256::stop() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

vopack::crypto::Sha256Digest BackgroundSha256::finish() {
  // Hands over the last, partly filled block; it must precede stop(), after which no thread would
  // hash it.
  hand_over();
  stop();
  return sha_.finish();
}

}  // namespace vo
