#include "app/patcher/download.h"

#include <algorithm>

#include "app/net/net_failure.h"
#include "app/patcher/check_context.h"
#include "app/patcher/pack_transfer.h"
#include "app/patcher/patch_event.h"
#include "app/store/disk_failure.h"
#include "app/store/pack_stamps.h"
#include "app/store/store_layout.h"
#include "base/log.h"
#include "base/text.h"
#include "vopack/file_hash.h"

namespace vo {

namespace {

constexpr int kTries = 4;
constexpr double kEventInterval = 0.25;

// The state of one try through the list; rebuilt by every try. As the hooks of each pack's
// transfer it counts the bytes and sends the throttled "download" events.
class Try : public TransferHooks {
 public:
  Try(const CheckContext& ctx, const vopack::Top& manifest, const std::vector<std::string>& names)
      : ctx_(ctx), manifest_(manifest), event_time_(ctx.seams->now()) {
    for (const auto& name : names) total_ += manifest.packs.at(name).size;
  }

  Status fetch(const std::string& name);

  // The last event of a successful try: everything accounted for.
  void finish() {
    done_ = total_;
    emit();
  }

  void restarted(std::uint64_t dropped) override { subtract(dropped); }
  bool halted() override { return ctx_.halted(); }
  void received(std::uint64_t bytes, std::uint64_t) override { add(bytes); }
  bool progress_due() override;
  void report_progress() override;
  Error send_failed(std::string_view name, const net::Error& error) override {
    return net_failure(vo::format("pack {}", name), error);
  }
  Error body_failed(std::string_view name, const net::Error& error) override {
    return fail(ErrorKind::kOffline, vo::format("offline: pack {}: {}", name, error.text()));
  }
  Error file_failed(const Error& error) override { return disk_failure(error); }
  Error mismatch(std::string_view name) override {
    return fail(ErrorKind::kIntegrity,
                vo::format("pack {}: hash mismatch (deleted, try again)", name));
  }

 private:
  void add(std::uint64_t bytes) { done_ += bytes; }
  void subtract(std::uint64_t bytes) { done_ -= std::min(bytes, done_); }
  void emit() const {
    ctx_.emit_patch({std::string(phase::kDownload), done_, total_, speed_, manifest_.build,
                     manifest_.seq, 0, ""});
  }

  const CheckContext& ctx_;
  const vopack::Top& manifest_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;  // may go down when a server ignores a resume
  double speed_ = 0;        // smoothed bytes per second
  std::uint64_t done_at_event_ = 0;
  Seams::Clock::time_point event_time_;
  Seams::Clock::time_point due_time_;  // when progress_due() last said yes
  PackStat stamps_;                    // every stamp this try has taken, saved by merging
};

// At most one event per 0.25 s, with a smoothed rate that counts every change of done.
bool Try::progress_due() {
  due_time_ = ctx_.seams->now();
  return seconds_between(event_time_, due_time_) >= kEventInterval;
}

void Try::report_progress() {
  const auto now = due_time_;
  const double elapsed = seconds_between(event_time_, now);
  const double moved = static_cast<double>(done_) - static_cast<double>(done_at_event_);
  const double rate = std::max(0.0, moved / elapsed);
  speed_ = speed_ == 0 ? rate : 0.7 * speed_ + 0.3 * rate;
  done_at_event_ = done_;
  event_time_ = now;
  emit();
}

Status Try::fetch(const std::string& name) {
  const vopack::PackInfo& info = manifest_.packs.at(name);
  const fs::path part = partial_path(ctx_.root, name);
  const std::uint64_t have = drop_overlong_partial(part, partial_length(part), info.size);
  add(have);

  // A pack that is already in place is counted without a request; its stamp travels with the
  // next pack this try installs.
  const fs::path dest = pack_path(ctx_.root, name);
  if (file_stamp(dest)) {
    const auto digest = vopack::file_sha256(dest);
    if (digest && *digest == info.sha256) {
      if (auto stamp = verified_stamp(dest, info.sha256)) stamps_[name] = std::move(*stamp);
      add(info.size);
      return {};
    }
  }
  const PackTransfer pack{ctx_.client, ctx_.patch_base, ctx_.root, name, info};
  auto fetched = fetch_pack(pack, have, stamps_, *this);
  if (!fetched) return fetched.take_error();
  if (*fetched == TransferEnd::kHalted) return halted_failure();
  return {};
}

}  // namespace

bool worth_another_try(const Error& failure) {
  return !failure.is_storage() && failure.kind() != ErrorKind::kIntegrity &&
         failure.kind() != ErrorKind::kLocal;
}

Status download_packs(const CheckContext& ctx, const vopack::Top& manifest,
                      const std::vector<std::string>& names) {
  for (int attempt = 1;; ++attempt) {
    Try t(ctx, manifest, names);
    Status outcome;
    for (const auto& name : names) {
      outcome = t.fetch(name);
      if (!outcome) break;
    }
    if (outcome) {
      t.finish();
      return {};
    }
    if (ctx.halted()) return halted_failure();  // the application is ending: no retry
    if (attempt == kTries || !worth_another_try(outcome.failure())) return outcome;
    const int wait = 2 * attempt;
    log_line(vo::format("patch: {} (try {} of {} in {} s)", escape_line_text(outcome.error()),
                        attempt + 1, kTries, wait));
    pause_unless_halted(ctx, std::chrono::seconds(wait));
    if (ctx.halted()) return halted_failure();
  }
}

}  // namespace vo
