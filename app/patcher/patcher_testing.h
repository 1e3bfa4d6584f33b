// Test helpers for the patcher's steps: an event recorder, seams with a clock that tests move and
// a sleep that only records, and the fixture most of those tests stand on (a release on a fake
// patch server, an empty content root, the events and the fake time). Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/patcher/check_context.h"
#include "app/patcher/seams.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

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
                                  const FakeTime& time, net::ClientOptions options = {}) {
  auto client = net::HttpClient::create(std::move(options));
  return CheckContext{events.sink(), root,        std::move(patch_base), std::move(client).value(),
                      std::nullopt,  time.seams()};
}

// A release served by a fake patch server, an empty content root, the events the steps send and
// fake time. A test publishes the release it needs (in SetUp or in the test body, again for a
// fresh start) and calls its step with context().
class PatcherTest : public ::testing::Test {
 protected:
  // Builds `spec` into the release folder and serves it (a fresh server each time), unless
  // `serve` is false: a release only on disk, a seed folder.
  void publish(const ReleaseSpec& spec, bool serve = true) {
    server_.reset();
    built_ = build_release(spec, release_.path());
    if (serve) server_.emplace(release_.path());
  }
  // Serves the release folder as it is, on a fresh server.
  void serve() { server_.emplace(release_.path()); }
  // The patch server's base, or where the stopped one was (nothing listens there).
  std::string base() const { return server_ ? server_->base_url() : dead_base_; }
  void stop_server() {
    dead_base_ = base();
    server_.reset();
  }
  CheckContext context(const fs::path& root) {
    CheckContext ctx = check_context(events_, root, base(), time_, client_options_);
    ctx.use_options(options_);
    return ctx;
  }
  CheckContext context() { return context(root_.path()); }

  // The requests the server logged whose path begins with `prefix`.
  std::vector<ServedRequest> requests_for(std::string_view prefix) const {
    std::vector<ServedRequest> out;
    for (auto& r : server_->log()) {
      if (r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  std::string served_pack(const std::string& name) const {
    return read_file(release_ / "packs" / (name + ".vop"));
  }
  std::string local_pack(const std::string& name) const {
    return read_file(root_ / "packs" / (name + ".vop"));
  }

  TempDir release_, root_;
  BuiltRelease built_;
  std::optional<FakePatchServer> server_;
  std::string dead_base_ = "http://127.0.0.1:9";
  EventLog events_;
  FakeTime time_;
  net::ClientOptions client_options_;  // of the client each context() gets
  Options options_;                    // start-up's record, whose switches each context() takes
};

}  // namespace vo::testing
