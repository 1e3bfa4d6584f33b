/*
 * Copies incoming bytes into blocks lent by the hasher and queues each block as a span, without a
 * second copy, for the writing thread. One condition variable serves both directions: it tells the
 * writer of new blocks or the end, and the caller of finished ones. A failed write is kept and
 * surfaces in a later call.
 */
#include "app/patcher/gathered_writes.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "app/store/atomic_file.h"

namespace vo {

GatheredWrites::GatheredWrites(int fd, BackgroundSha256& sha) : fd_(fd), sha_(sha) {
  try {
    thread_ = std::thread([this] { write_blocks(); });
  } catch (const std::system_error&) {
    inline_ = true;
  }
}

GatheredWrites::~GatheredWrites() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

Status GatheredWrites::add(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::span<std::uint8_t> room = sha_.space();
    const std::size_t n = std::min(bytes.size(), room.size());
    std::memcpy(room.data(), bytes.data(), n);
    sha_.commit(n);
    bytes = bytes.subspan(n);
    // A block that is only partly filled stays gathered until more bytes or write_out() come.
    if (n == room.size()) {
      if (auto handed = hand_over(); !handed) return handed;
    }
  }
  return {};
}

Status GatheredWrites::write_out() {
  if (auto handed = hand_over(); !handed) return handed;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty(); });
  if (failure_) return *failure_;
  return {};
}

std::uint64_t GatheredWrites::written() const {
  const std::lock_guard lock(mutex_);
  return written_;
}

Status GatheredWrites::hand_over() {
  const std::span<const std::uint8_t> block = sha_.pending();
  if (!block.empty()) {
    sha_.hand_over();
    if (inline_) {
      write_block(block);
    } else {
      std::unique_lock lock(mutex_);
      queue_.push_back(block);
      changed_.notify_all();
      // The block that space() offers next was handed blocks_in_turn() hand-overs ago: it must
      // be in the file before it is filled again.
      const std::size_t in_flight = sha_.blocks_in_turn() - 1;
      // With three blocks in turn, the wait ends once at most two are queued.
      changed_.wait(lock, [&] { return queue_.size() <= in_flight; });
    }
  }
  const std::lock_guard lock(mutex_);
  if (failure_) return *failure_;
  return {};
}

void GatheredWrites::write_blocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queue_.empty() || ending_; });
    if (queue_.empty()) return;  // ending, and every block is written
    const std::span<const std::uint8_t> block = queue_.front();
    // write_block() locks the mutex itself, so holding it here would deadlock; releasing it also
    // lets the caller queue blocks during a slow write.
    lock.unlock();
    write_block(block);
    lock.lock();
    // Removed only after the write, so an empty queue means that no write is still running.
    queue_.pop_front();
    changed_.notify_all();
  }
}

void GatheredWrites::write_block(std::span<const std::uint8_t> block) {
  {
    const std::lock_guard lock(mutex_);
    // Later blocks are skipped but still leave the queue, so waiting callers wake up.
    if (failure_) return;
  }
  auto wrote = write_all(fd_, std::as_bytes(block));
  const std::lock_guard lock(mutex_);
  if (wrote) {
    written_ += block.size();
  } else {
    failure_ = wrote.take_error();
  }
}

}  // namespace vo
