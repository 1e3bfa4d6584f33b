// Test helpers for the patcher's steps: an event recorder, seams with a clock that tests move and
// a sleep that only records, and a check context that uses them. Test code only.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/patcher/protocol.h"
#include "app/patcher/seams.h"

namespace vo::testing {

// Collects the events a step sends, from any thread.
class EventLog {
 public:
  EmitEvent sink() {
    return [this](std::string_view name, const std::string& payload) {
      std::lock_guard hold(mutex_);
      events_.emplace_back(name, payload);
    };
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard hold(mutex_);
    return events_;
  }
  // The payloads of the events that hold `fragment`.
  std::vector<std::string> payloads_with(std::string_view fragment) const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) {
      if (payload.find(fragment) != std::string::npos) out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Time moves by `step` at every reading; sleeps are recorded and move time by their length.
class FakeTime {
 public:
  explicit FakeTime(std::chrono::milliseconds step = std::chrono::milliseconds(100)) : step_(step) {
    seams_.now = [this] {
      std::lock_guard hold(mutex_);
      now_ += step_;
      return now_;
    };
    seams_.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard hold(mutex_);
      sleeps_.push_back(d);
      now_ += d;
    };
    seams_.free_space = system_seams().free_space;
  }
  const Seams* seams() const { return &seams_; }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard hold(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds step_;
  Seams::Clock::time_point now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
  Seams seams_;
};

inline CheckContext check_context(EventLog& events, const fs::path& root, std::string patch_base,
                                  const FakeTime& time) {
  auto client = net::HttpClient::create();
  return CheckContext{events.sink(), root,        std::move(patch_base), std::move(client).value(),
                      std::nullopt,  time.seams()};
}

}  // namespace vo::testing
