#include "app/hd/hd.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/net/net_failure.h"
#include "app/patcher/check_context.h"
#include "app/patcher/pack_transfer.h"
#include "app/store/pack_stamps.h"
#include "app/store/state_documents.h"
#include "app/store/store_layout.h"
#include "base/file_io.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"

namespace vo {

namespace {

using std::chrono::milliseconds;

// Space that must stay free beyond the bytes still to come.
constexpr std::uint64_t kSpaceFloor = 256ull * 1024 * 1024;
// Idling and back-off waits are made of sleeps of this length.
constexpr milliseconds kSlice{300};
// At most one progress event per this interval while bytes arrive.
constexpr milliseconds kEventInterval{500};
// The back-off after a failed pass: the first wait and the longest, in seconds.
constexpr std::uint64_t kFirstBackoff = 5;
constexpr std::uint64_t kMaxBackoff = 300;

std::atomic<std::size_t> g_threads_alive{0};

std::string escaped(std::string_view text) {
  return escape_line_text(text);
}

// How a pass ended.
struct PassEnd {
  enum Kind { kInstalled, kInterrupted, kNothing, kFailed };
  Kind kind = kNothing;
  std::string group;  // of the chosen pack
  std::string error;  // kFailed only
};

class Downloader {
 public:
  explicit Downloader(const HdContext& ctx) : ctx_(ctx), hd_(*ctx.hd), seams_(*ctx.seams) {}

  // Passes until nothing is left for the current target; returns after clearing Hd::running.
  void run();

 private:
  PassEnd pass(Store& store, const std::string& base);
  // Room, transfer, digest and install of the chosen pack: true when it was installed, false
  // when a pause or a check interrupted the transfer.
  Result<bool> fetch(const Store& store, const std::string& base, const MissingPack& pack,
                     const std::string& group);
  void readiness(Store& store, const std::string& name);
  void back_off();
  // Idles while paused or stopped; false when the application is ending instead.
  bool wait_for_work();
  bool quitting() const { return ctx_.stop.raised(); }
  // Ends the thread unless `store` is no longer the target's; true when it ended.
  bool end_unless_replaced(const Store* store);
  // Ends the thread: Hd::running cleared under the target's mutex.
  void end();

  const HdContext& ctx_;
  Hd& hd_;
  const Seams& seams_;
  std::uint64_t backoff_ = 0;  // seconds; the only state kept across passes
};

void Downloader::run() {
  for (;;) {
    if (!wait_for_work()) return end();
    std::optional<Hd::Target> target;
    {
      std::lock_guard hold(hd_.target_mutex);
      target = hd_.target;
    }
    if (!target || !target->store) {
      if (end_unless_replaced(nullptr)) return;
      continue;
    }
    Store& store = *target->store;
    PassEnd end;
    {
      const Hd::PassScope in_pass(hd_);
      if (!in_pass.entered()) continue;  // a stop came after the idle check
      end = pass(store, target->patch_base);
    }
    switch (end.kind) {
      case PassEnd::kInstalled:
        emit_hd_progress(ctx_, store, 0, end.group, "", 0);
        backoff_ = 0;
        break;
      case PassEnd::kInterrupted:
        break;
      case PassEnd::kNothing:
        emit_hd_progress(ctx_, store, 0, "", "", 0);
        if (end_unless_replaced(&store)) return;
        break;
      case PassEnd::kFailed:
        log_line(vo::format("hd: {}", escaped(end.error)));
        emit_hd_progress(ctx_, store, 0, end.group, end.error, 0);
        back_off();
        break;
    }
  }
}

bool Downloader::wait_for_work() {
  for (;;) {
    if (quitting()) return false;
    if (!hd_.paused.load(std::memory_order_relaxed) && !hd_.stop.load(std::memory_order_relaxed)) {
      return true;
    }
    seams_.sleep(kSlice);
  }
}

bool Downloader::end_unless_replaced(const Store* store) {
  std::lock_guard hold(hd_.target_mutex);
  const Store* now = hd_.target ? hd_.target->store.get() : nullptr;
  if (now != store) return false;
  g_threads_alive.fetch_sub(1, std::memory_order_relaxed);
  hd_.running.store(false, std::memory_order_release);
  return true;
}

void Downloader::end() {
  std::lock_guard hold(hd_.target_mutex);
  g_threads_alive.fetch_sub(1, std::memory_order_relaxed);
  hd_.running.store(false, std::memory_order_release);
}

PassEnd Downloader::pass(Store& store, const std::string& base) {
  const std::vector<MissingPack> candidates = store.missing_grouped_packs();
  std::optional<std::string> wanted;
  {
    std::lock_guard hold(hd_.wanted_map_mutex);
    wanted = hd_.wanted_map;
  }
  const vopack::Top& top = store.catalog().top;
  const auto chosen = choose_pack(candidates, store.catalog(), wanted, [&](const MissingPack& p) {
    return is_file(partial_path(store.root(), p.name));
  });
  if (!chosen) return {PassEnd::kNothing, "", ""};

  const MissingPack& pack = candidates[*chosen];
  std::string group = pack.group < top.groups.size() ? top.groups[pack.group] : std::string();
  auto fetched = fetch(store, base, pack, group);
  if (!fetched) return {PassEnd::kFailed, std::move(group), fetched.error()};
  if (!*fetched) return {PassEnd::kInterrupted, std::move(group), ""};
  readiness(store, pack.name);
  return {PassEnd::kInstalled, std::move(group), ""};
}

// The hooks of one HD transfer: the rate limit, an event at most every 500 ms while bytes
// arrive, a halt on Hd::paused or Hd::stop, and the downloader's own texts.
class HdTransfer : public TransferHooks {
 public:
  HdTransfer(const HdContext& ctx, const Store& store, const std::string& group)
      : ctx_(ctx), seams_(*ctx.seams), store_(store), group_(group) {}

  void started(std::uint64_t have) override {
    have_ = have;
    start_ = seams_.now();
    last_event_ = start_;
  }
  void received(std::uint64_t, std::uint64_t got) override {
    got_ = got;
    keep_to_rate();
  }
  bool progress_due() override {
    due_time_ = seams_.now();
    return std::chrono::duration_cast<milliseconds>(due_time_ - last_event_) >= kEventInterval;
  }
  void report_progress() override {
    last_event_ = due_time_;
    const double speed =
        static_cast<double>(got_) / std::max(seconds_between(start_, due_time_), 0.001);
    emit_hd_progress(ctx_, store_, have_ + got_, group_, "", speed);
  }
  // The rate limit holds on the connection too, so that the server sends no faster than it
  // allows (plus one socket buffer), but only in real time: a simulated clock's sleeps keep none.
  std::uint64_t receive_rate() override {
    return seams_.limits_network ? ctx_.hd->rate.load(std::memory_order_relaxed) : 0;
  }
  // Paused, stopped for a check, or the application is ending.
  bool halted() override {
    const Hd& hd = *ctx_.hd;
    return hd.paused.load(std::memory_order_relaxed) || hd.stop.load(std::memory_order_relaxed) ||
           ctx_.stop.raised();
  }

  Error send_failed(std::string_view name, const net::Error& error) override {
    return fail(failure_kind(error), vo::format("pack {}: {}", name, error.text()));
  }
  Error body_failed(std::string_view name, const net::Error& error) override {
    return fail(ErrorKind::kOffline, vo::format("pack {}: {}", name, error.text()));
  }
  Error file_failed(const Error& error) override { return error; }
  Error mismatch(std::string_view name) override {
    return fail(ErrorKind::kIntegrity,
                vo::format("pack {}: hash mismatch (deleted, will retry)", name));
  }

  // The bytes of the pack on disk when the transfer was halted.
  std::uint64_t on_disk() const { return have_ + got_; }

 private:
  // Sleeps while the transfer runs ahead of Hd::rate, however far ahead it is, in sleeps of at
  // most 1 s, so that a change of the rate or the flags is seen about once a second. (Stopping
  // after one such sleep would let a rate below one piece a second run at a piece a second.)
  void keep_to_rate() {
    for (;;) {
      const std::uint64_t rate = ctx_.hd->rate.load(std::memory_order_relaxed);
      if (rate == 0 || halted()) return;
      const double ahead = static_cast<double>(got_) / static_cast<double>(rate) -
                           seconds_between(start_, seams_.now());
      if (ahead <= 0) return;
      seams_.sleep(
          std::chrono::ceil<milliseconds>(std::chrono::duration<double>(std::min(ahead, 1.0))));
    }
  }

  const HdContext& ctx_;
  const Seams& seams_;
  const Store& store_;
  const std::string& group_;
  std::uint64_t have_ = 0;  // bytes kept from before this request
  std::uint64_t got_ = 0;   // bytes this request received
  Seams::Clock::time_point start_{}, last_event_{};
  Seams::Clock::time_point due_time_{};  // when progress_due() last said yes
};

Result<bool> Downloader::fetch(const Store& store, const std::string& base, const MissingPack& pack,
                               const std::string& group) {
  const fs::path part = partial_path(store.root(), pack.name);
  std::uint64_t have = partial_length(part);
  if (!hd_has_room(seams_.free_space(store.root()), pack.size, have)) {
    return fail(ErrorKind::kDiskFull,
                vo::format("disk: full (background download of {} waits for space)", pack.name));
  }
  have = drop_overlong_partial(part, have, pack.size);

  HdTransfer hooks(ctx_, store, group);
  PackStat stamps;
  const PackTransfer transfer{ctx_.client, base, store.root(), pack.name,
                              store.catalog().top.packs.at(pack.name)};
  auto fetched = fetch_pack(transfer, have, stamps, hooks);
  if (!fetched) return fetched.take_error();
  if (*fetched == TransferEnd::kHalted) {
    emit_hd_progress(ctx_, store, hooks.on_disk(), group, "", 0);
    return false;
  }
  return true;
}

void Downloader::readiness(Store& store, const std::string& name) {
  const std::optional<std::uint16_t> group = store.mark_pack_ok(name);
  if (!group) return;
  if (*group == vopack::kNoGroup) {
    store.refresh_groups();
    return;
  }
  const bool was = store.group_ready(*group);
  store.refresh_groups();
  if (!was && store.group_ready(*group)) {
    save_groups(store.root(), store.ready_groups());
    const auto& groups = store.catalog().top.groups;
    log_line(
        vo::format("hd: group {} complete", escaped(*group < groups.size() ? groups[*group] : "")));
  }
}

void Downloader::back_off() {
  backoff_ = std::min(std::max(2 * backoff_, kFirstBackoff), kMaxBackoff);
  const auto start = seams_.now();
  while (!hd_.stop.load(std::memory_order_relaxed) && !quitting()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(seams_.now() - start);
    if (static_cast<std::uint64_t>(elapsed.count()) >= backoff_) break;
    seams_.sleep(kSlice);
  }
}

}  // namespace

std::string to_json(const HdProgress& p) {
  json::Writer w;
  w.begin_object();
  w.key("done").number(p.done);
  w.key("total").number(p.total);
  w.key("speed").number(p.speed);
  w.key("groups").number(p.groups);
  w.key("complete").number(p.complete);
  w.key("group").string(p.group);
  w.key("paused").boolean(p.paused);
  w.key("finished").boolean(p.finished);
  w.key("error").string(p.error);
  w.end_object();
  return std::move(w).text();
}

void emit_hd_progress(const HdContext& ctx, const Store& store, std::uint64_t in_flight,
                      std::string_view group, std::string_view error, double speed) {
  const vopack::Catalog& catalog = store.catalog();
  std::uint64_t total = 0, ready = 0;
  std::uint32_t index = 0;
  // pack_names (and so the flags) are in the order of the manifest's packs.
  for (const auto& [name, info] : catalog.top.packs) {
    if (catalog.pack_group[index] != vopack::kNoGroup) {
      total += info.size;
      if (store.pack_ok(index)) ready += info.size;
    }
    ++index;
  }
  HdProgress p;
  p.done = in_flight + ready;
  p.total = total;
  p.speed = speed;
  p.groups = catalog.top.groups.size();
  p.complete = store.ready_groups().size();
  p.group = std::string(group);
  p.paused = ctx.hd->paused.load(std::memory_order_relaxed);
  p.finished = p.complete == p.groups;
  p.error = std::string(error);
  if (!ctx.emit) return;
  try {
    ctx.emit("hd", to_json(p));
  } catch (...) {
    // The page may be gone; the download goes on.
  }
}

void hd_thread(HdContext ctx) {
  g_threads_alive.fetch_add(1, std::memory_order_relaxed);
  bool ended = false;
  try {
    Downloader(ctx).run();
    ended = true;
  } catch (const std::exception& e) {
    log_line(vo::format("hd: internal error: {}", escaped(e.what())));
  } catch (...) {
    log_line("hd: internal error");
  }
  if (ended) return;
  // Let a later hd::spawn start a downloader again.
  try {
    std::lock_guard hold(ctx.hd->target_mutex);
    g_threads_alive.fetch_sub(1, std::memory_order_relaxed);
    ctx.hd->running.store(false, std::memory_order_release);
  } catch (...) {
    g_threads_alive.fetch_sub(1, std::memory_order_relaxed);
    ctx.hd->running.store(false, std::memory_order_release);
  }
}

namespace hd {

void spawn(const std::shared_ptr<Hd>& hd, std::shared_ptr<Store> store, std::string patch_base,
           EmitEvent emit, net::HttpClient client, const StopSignal& stop, const StartThread& start,
           const Seams* seams) {
  {
    std::lock_guard hold(hd->target_mutex);
    hd->target = Hd::Target{std::move(store), std::move(patch_base)};
  }
  if (hd->running.exchange(true)) return;  // the running thread takes the new target
  auto clear_running = [&hd] {
    std::lock_guard hold(hd->target_mutex);
    hd->running.store(false, std::memory_order_release);
  };
  bool started = false;
  try {
    started = start([ctx = HdContext{std::move(emit), std::move(client), hd, seams,
                                     stop}]() mutable { hd_thread(std::move(ctx)); });
  } catch (const std::exception&) {
    clear_running();
    throw std::runtime_error("failed to spawn thread");
  }
  if (!started) clear_running();
}

std::size_t threads_alive() {
  return g_threads_alive.load(std::memory_order_relaxed);
}

}  // namespace hd

std::optional<std::size_t> choose_pack(const std::vector<MissingPack>& candidates,
                                       const vopack::Catalog& catalog,
                                       const std::optional<std::string>& wanted_map,
                                       const std::function<bool(const MissingPack&)>& has_part) {
  if (candidates.empty()) return std::nullopt;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (has_part(candidates[i])) return i;
  }
  const vopack::Top& manifest = catalog.top;
  if (wanted_map) {
    if (auto map = manifest.maps.find(*wanted_map); map != manifest.maps.end()) {
      std::vector<std::uint16_t> wanted;
      for (const std::string& name : map->second) {
        const std::uint16_t group = catalog.group_position(name);
        if (group != vopack::kNoGroup) wanted.push_back(group);
      }
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (std::find(wanted.begin(), wanted.end(), candidates[i].group) != wanted.end()) return i;
      }
    }
  }
  return 0;
}

bool hd_has_room(std::optional<std::uint64_t> available, std::uint64_t size, std::uint64_t have) {
  if (!available) return true;
  const std::uint64_t needed = size > have ? size - have : 0;
  return *available >= needed + kSpaceFloor;
}

}  // namespace vo
