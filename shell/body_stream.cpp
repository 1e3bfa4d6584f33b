#include "shell/body_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vo::shell {

namespace {
// How often a waiting writer asks its stop predicate.
constexpr std::chrono::milliseconds kStopPoll{50};
}  // namespace

BodyStream::BodyStream(std::size_t capacity, std::chrono::milliseconds stall)
    : capacity_(std::max<std::size_t>(capacity, 1)), stall_(stall) {}

bool BodyStream::write(std::string bytes, const std::function<bool()>& stop) {
  if (bytes.empty()) return true;
  std::function<void()> wake;
  {
    std::unique_lock hold(mu_);
    auto last_taken = std::chrono::steady_clock::now();
    std::size_t seen_waiting = waiting_;
    while (!closed_ && waiting_ != 0 && waiting_ + bytes.size() > capacity_) {
      room_.wait_for(hold, kStopPoll);
      const auto now = std::chrono::steady_clock::now();
      if (waiting_ < seen_waiting) last_taken = now;
      seen_waiting = waiting_;
      if (closed_) break;
      if (waiting_ != 0 && waiting_ + bytes.size() > capacity_) {
        if (now - last_taken >= stall_) return false;
        if (stop) {
          // Asked without the lock: the predicate is the writer's own and may take locks.
          hold.unlock();
          const bool stopped = stop();
          hold.lock();
          if (stopped) return false;
        }
      }
    }
    if (closed_ || ended_) return false;
    waiting_ += bytes.size();
    pieces_.push_back(std::move(bytes));
    wake = std::exchange(wake_, nullptr);
  }
  ready_.notify_all();
  if (wake) wake();
  return true;
}

void BodyStream::end(bool whole) {
  std::function<void()> wake;
  {
    std::lock_guard hold(mu_);
    if (ended_) return;
    ended_ = whole;
    wake = std::exchange(wake_, nullptr);
  }
  ready_.notify_all();
  if (wake) wake();
}

BodyStream::Read BodyStream::read(std::span<char> out) {
  std::size_t moved = 0;
  {
    std::lock_guard hold(mu_);
    while (moved < out.size() && !pieces_.empty()) {
      const std::string& front = pieces_.front();
      const std::size_t n = std::min(out.size() - moved, front.size() - front_read_);
      std::memcpy(out.data() + moved, front.data() + front_read_, n);
      moved += n;
      front_read_ += n;
      if (front_read_ == front.size()) {
        pieces_.pop_front();
        front_read_ = 0;
      }
    }
    waiting_ -= moved;
    if (moved == 0) {
      if (!ended_) return {State::pending, 0};
      return {*ended_ ? State::end : State::failed, 0};
    }
  }
  room_.notify_all();
  return {State::bytes, moved};
}

BodyStream::Read BodyStream::read_waiting(std::span<char> out) {
  {
    std::unique_lock hold(mu_);
    ready_.wait(hold, [&] { return waiting_ != 0 || ended_ || out.empty(); });
  }
  return read(out);
}

void BodyStream::when_readable(std::function<void()> wake) {
  {
    std::lock_guard hold(mu_);
    if (closed_) return;
    if (waiting_ == 0 && !ended_) {
      wake_ = std::move(wake);
      return;
    }
    wake_ = nullptr;
  }
  wake();
}

void BodyStream::close() {
  {
    std::lock_guard hold(mu_);
    closed_ = true;
    wake_ = nullptr;
    pieces_.clear();
    waiting_ = 0;
    front_read_ = 0;
  }
  room_.notify_all();
}

std::optional<std::string> BodyStream::read_all() {
  std::string all;
  char buf[64 * 1024];
  for (;;) {
    const Read r = read_waiting(buf);
    if (r.state == State::bytes) {
      all.append(buf, r.size);
    } else if (r.state == State::end) {
      return all;
    } else {
      return std::nullopt;
    }
  }
}

BodyWriter::BodyWriter(std::shared_ptr<BodyStream> stream, OnEnd on_end)
    : stream_(std::move(stream)), on_end_(std::move(on_end)) {}

BodyWriter::BodyWriter(BodyWriter&& other) noexcept
    : stream_(std::move(other.stream_)),
      on_end_(std::move(other.on_end_)),
      written_(other.written_) {
  other.stream_ = nullptr;
}

BodyWriter& BodyWriter::operator=(BodyWriter&& other) noexcept {
  if (this != &other) {
    end(false);
    stream_ = std::move(other.stream_);
    on_end_ = std::move(other.on_end_);
    written_ = other.written_;
    other.stream_ = nullptr;
  }
  return *this;
}

BodyWriter::~BodyWriter() {
  end(false);
}

bool BodyWriter::write(std::string bytes, const std::function<bool()>& stop) {
  if (!stream_) return false;
  const std::size_t n = bytes.size();
  if (!stream_->write(std::move(bytes), stop)) return false;
  written_ += n;
  return true;
}

void BodyWriter::end(bool whole) {
  if (!stream_) return;
  std::shared_ptr<BodyStream> stream = std::move(stream_);
  stream_ = nullptr;
  stream->end(whole);
  if (on_end_) std::exchange(on_end_, nullptr)(written_, whole);
}

}  // namespace vo::shell
