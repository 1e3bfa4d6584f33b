// AnswerOnce<T>: a handle through which one answer of type T travels back to whoever waits for it.
//
// Every page call and every custom-scheme request must be answered exactly once, on every path.
// Copies of one AnswerOnce share one slot: the first answer given through any copy is delivered to
// the sink, later ones are dropped, and when the last copy is destroyed without an answer the
// fallback answer is delivered instead. Any thread may answer; the sink runs on the answering
// thread (the shell's own sinks carry the delivery to the main thread).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vo::shell {

template <class T>
class AnswerOnce {
 public:
  using Sink = std::function<void(T)>;

  // `sink` receives the one answer; `fallback` is delivered when no copy ever answers.
  AnswerOnce(Sink sink, T fallback)
      : slot_(std::make_shared<Slot>(std::move(sink), std::move(fallback))) {}

  // Delivers `answer` unless an answer was given already. Returns whether this one was delivered.
  bool answer(T answer) const { return slot_->deliver(std::move(answer)); }

  // Whether some copy has answered.
  bool answered() const {
    std::lock_guard lock(slot_->mu);
    return !slot_->sink;
  }

 private:
  struct Slot {
    Slot(Sink s, T f) : sink(std::move(s)), fallback(std::move(f)) {}
    ~Slot() {
      if (sink) sink(std::move(fallback));
    }
    bool deliver(T answer) {
      Sink to_call;
      {
        std::lock_guard lock(mu);
        if (!sink) return false;
        to_call = std::move(sink);
        sink = nullptr;
      }
      to_call(std::move(answer));
      return true;
    }
    std::mutex mu;
    Sink sink;  // empty once an answer has been delivered
    T fallback;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace vo::shell
