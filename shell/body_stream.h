// BodyStream: the body of a scheme answer that is still being made when its head goes out.
//
// The thread that answers writes the bytes as it gets them (through a BodyWriter); the shell reads
// them on its main thread as the page takes them. At most `capacity` bytes wait in between: a
// writer that gets ahead of the page waits for room, so a long or endless body never lies in
// memory whole.
//
// Thread safety: one writer thread and one reader thread, which may be any two threads; every
// member may be called while the other side calls its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace vo::shell {

class BodyStream {
 public:
  // `stall`: how long a writer waits for room while the reader takes nothing.
  BodyStream(std::size_t capacity, std::chrono::milliseconds stall);
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // ---- the writer (use BodyWriter) ----

  // Adds `bytes` once there is room: waits while `capacity` bytes wait unread (a piece larger than
  // the capacity waits until nothing waits). Returns false, adding nothing, when the reader has
  // gone, when `stop` (asked at least every 50 ms while waiting) says so, or when the reader took
  // nothing for the stall time.
  bool write(std::string bytes, const std::function<bool()>& stop);
  // Ends the body: the reader gets the end after every byte written (`whole`), or a failure.
  void end(bool whole);

  // ---- the reader ----

  enum class State {
    bytes,    // `size` bytes were moved out
    pending,  // nothing waits yet: ask again once woken (when_readable)
    end,      // every byte was read and the body is whole
    failed,   // the body broke after the bytes read so far
  };
  struct Read {
    State state;
    std::size_t size = 0;
  };
  // Moves up to out.size() waiting bytes into `out`; never waits.
  Read read(std::span<char> out);
  // Waits until read() would not be pending, then reads. For readers off an event loop.
  Read read_waiting(std::span<char> out);
  // Calls `wake` once, on the writer's thread (or at once on this one, when read() would not be
  // pending now), the next time bytes, the end or a failure arrive. Replaces an earlier wake.
  void when_readable(std::function<void()> wake);
  // The reader has gone: every later write() returns false and wakes are dropped.
  void close();
  // Every byte up to the end, or none when the body broke. For readers off an event loop.
  std::optional<std::string> read_all();

 private:
  const std::size_t capacity_;
  const std::chrono::milliseconds stall_;

  mutable std::mutex mu_;
  std::condition_variable room_;   // notified when the reader took bytes or went
  std::condition_variable ready_;  // notified when bytes, the end or a failure arrived
  // Written pieces not yet read whole, in order; the first may be partly read (`front_read_`).
  std::deque<std::string> pieces_;  // guarded by mu_
  std::size_t front_read_ = 0;      // guarded by mu_
  std::size_t waiting_ = 0;         // bytes written and not read; guarded by mu_
  std::optional<bool> ended_;       // the body's end: whole or not; guarded by mu_
  bool closed_ = false;             // the reader has gone; guarded by mu_
  std::function<void()> wake_;      // guarded by mu_
};

// The writing side of a BodyStream, for the one thread that makes the body. Ending it (finish(),
// or dropping it unfinished, which ends the body as broken) runs `on_end` once with the number of
// bytes written and whether the body was whole.
class BodyWriter {
 public:
  using OnEnd = std::function<void(std::uint64_t bytes, bool whole)>;
  BodyWriter() = default;
  BodyWriter(std::shared_ptr<BodyStream> stream, OnEnd on_end);
  BodyWriter(BodyWriter&& other) noexcept;
  BodyWriter& operator=(BodyWriter&& other) noexcept;
  ~BodyWriter();

  // See BodyStream::write. False also for a writer with no stream or one that has ended.
  bool write(std::string bytes, const std::function<bool()>& stop);
  // The body is whole.
  void finish() { end(true); }
  // The body broke.
  void fail() { end(false); }
  std::uint64_t written() const { return written_; }

 private:
  void end(bool whole);

  std::shared_ptr<BodyStream> stream_;  // null once ended
  OnEnd on_end_;
  std::uint64_t written_ = 0;
};

}  // namespace vo::shell
