#include "app/hd/hd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "app/store/atomic_file.h"
#include "app/store/file_ops.h"
#include "app/store/state_files.h"
#include "base/log.h"
#include "base/text.h"

namespace vo {

namespace {

using std::chrono::milliseconds;

// Bytes handled per step of the transfer loop: the largest body read.
constexpr std::size_t kChunkBytes = 64 * 1024;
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

fs::path part_path(const fs::path& root, const std::string& name) {
  return root / "packs" / (name + ".part");
}

std::string escaped(std::string_view text) {
  return escape_line_text(text);
}

Error hash_mismatch(const std::string& name) {
  return fail(vo::format("pack {}: hash mismatch (deleted, will retry)", name));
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
  enum class Transfer { kComplete, kInterrupted };

  PassEnd pass(Store& store, const std::string& base);
  // Room, transfer, digest and install of the chosen pack: true when it was installed, false
  // when a pause or a check interrupted the transfer.
  Result<bool> fetch(const Store& store, const std::string& base, const MissingPack& pack,
                     const std::string& group);
  Result<Transfer> transfer(const Store& store, const std::string& base, const MissingPack& pack,
                            const std::string& group, std::uint64_t have);
  Status install(const Store& store, const std::string& name);
  void readiness(Store& store, const std::string& name);
  void back_off();
  // Idles while paused or stopped; false when the application is ending instead.
  bool wait_for_work();
  bool quitting() const { return hd_.quit.load(std::memory_order_relaxed); }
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
    PassEnd end = pass(store, target->patch_base);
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
  const auto chosen = choose_pack(candidates, top, wanted, [&](const MissingPack& p) {
    return is_file(part_path(store.root(), p.name));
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

Result<bool> Downloader::fetch(const Store& store, const std::string& base, const MissingPack& pack,
                               const std::string& group) {
  const fs::path part = part_path(store.root(), pack.name);
  std::error_code ec;
  std::uint64_t have = fs::file_size(part, ec);
  if (ec) have = 0;

  if (!hd_has_room(seams_.free_space(store.root()), pack.size, have)) {
    return fail(vo::format("disk: full (background download of {} waits for space)", pack.name));
  }
  if (have > pack.size) {
    remove_quietly(part);
    have = 0;
  }
  if (have != pack.size) {
    auto moved = transfer(store, base, pack, group, have);
    if (!moved) return moved.take_error();
    if (*moved == Transfer::kInterrupted) return false;
  }

  const auto digest = file_sha256(part);
  if (!digest) return fail(digest.error());
  if (*digest != store.catalog().top.packs.at(pack.name).sha256) {
    remove_quietly(part);
    return hash_mismatch(pack.name);
  }
  if (auto installed = install(store, pack.name); !installed) return installed.take_error();
  return true;
}

// One request for the rest of the pack, streamed into the partial file. The client hands over the
// body in pieces of its own size (up to 16 KiB as a rule); each piece, cut to at most 64 KiB, is
// one step of the loop: written, counted against the rate limit, reported at most every 500 ms,
// and followed by a look at Hd::paused and Hd::stop.
Result<Downloader::Transfer> Downloader::transfer(const Store& store, const std::string& base,
                                                  const MissingPack& pack, const std::string& group,
                                                  std::uint64_t have) {
  const fs::path part = part_path(store.root(), pack.name);
  net::Request request;
  request.url = join_url(base, vo::format("packs/{}.{}", pack.name, "vop"));
  if (have > 0) request.headers.push_back(net::range_from(have));

  WriteFile file;
  std::optional<Error> failure;  // a refusal of ours that stopped the transfer
  bool interrupted = false;      // paused or stopped
  bool too_long = false;         // more bytes than the pack still needs
  std::uint64_t got = 0;
  Seams::Clock::time_point start{}, last_event{};

  auto halted = [&] {
    return hd_.paused.load(std::memory_order_relaxed) || hd_.stop.load(std::memory_order_relaxed) ||
           quitting();
  };

  net::Sink sink;
  sink.on_reply = [&](const net::Reply& reply) {
    if (reply.status == 200 && have > 0) {
      have = 0;  // the server ignored the range: the file is written from the start
    } else if (reply.status != 200 && reply.status != 206) {
      failure = fail(vo::format("pack {}: HTTP {}", pack.name, reply.status));
      return net::Flow::kStop;
    }
    if (auto opened = file.open(part, have > 0); !opened) {
      failure = fail(disk_error_text(opened.failure()));
      return net::Flow::kStop;
    }
    start = seams_.now();
    last_event = start;
    if (halted()) {  // paused or stopped before the first read: read nothing
      interrupted = true;
      return net::Flow::kStop;
    }
    return net::Flow::kContinue;
  };
  sink.on_chunk = [&](std::string_view piece) {
    while (!piece.empty()) {
      const std::string_view chunk = piece.substr(0, kChunkBytes);
      piece.remove_prefix(chunk.size());
      if (chunk.size() > pack.size - have - got) {
        too_long = true;
        return net::Flow::kStop;
      }
      if (auto wrote = write_all(file.fd(), std::as_bytes(std::span(chunk))); !wrote) {
        failure = fail(disk_error_text(wrote.failure()));
        return net::Flow::kStop;
      }
      got += chunk.size();

      if (const std::uint64_t rate = hd_.rate.load(std::memory_order_relaxed); rate != 0) {
        const double ahead = static_cast<double>(got) / static_cast<double>(rate) -
                             seconds_between(start, seams_.now());
        if (ahead > 0) {
          seams_.sleep(
              std::chrono::ceil<milliseconds>(std::chrono::duration<double>(std::min(ahead, 1.0))));
        }
      }

      const auto now = seams_.now();
      if (std::chrono::duration_cast<milliseconds>(now - last_event) >= kEventInterval) {
        last_event = now;
        const double speed =
            static_cast<double>(got) / std::max(seconds_between(start, now), 0.001);
        emit_hd_progress(ctx_, store, have + got, group, "", speed);
      }
      if (halted()) {
        interrupted = true;
        return net::Flow::kStop;
      }
    }
    return net::Flow::kContinue;
  };

  const auto result = ctx_.client.stream(request, sink);
  if (failure) return std::move(*failure);
  if (too_long) {
    (void)file.close();
    remove_quietly(part);
    return hash_mismatch(pack.name);
  }
  if (interrupted) {
    (void)full_sync(file.fd());  // repeated when interrupted; any other failure is ignored
    emit_hd_progress(ctx_, store, have + got, group, "", 0);
    return Transfer::kInterrupted;
  }
  if (!result) return fail(vo::format("pack {}: {}", pack.name, result.error()));
  if (auto synced = full_sync(file.fd()); !synced) return synced.take_error();
  return Transfer::kComplete;
}

Status Downloader::install(const Store& store, const std::string& name) {
  const fs::path dest = pack_path(store.root(), name);
  if (::rename(part_path(store.root(), name).c_str(), dest.c_str()) != 0) {
    return os_error(errno);
  }
  std::lock_guard hold(packstat_lock());
  PackStat stat = load_packstat(store.root());
  if (const auto stamp = file_stamp(dest)) stat[name] = *stamp;
  save_packstat(store.root(), stat);
  return {};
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
  std::string out = "{\"done\":" + std::to_string(p.done);
  out += ",\"total\":" + std::to_string(p.total);
  out += ",\"speed\":";
  out += std::isfinite(p.speed) ? json_number(p.speed) : "null";
  out += ",\"groups\":" + std::to_string(p.groups);
  out += ",\"complete\":" + std::to_string(p.complete);
  out += ",\"group\":";
  append_json_string(out, p.group);
  out += p.paused ? ",\"paused\":true" : ",\"paused\":false";
  out += p.finished ? ",\"finished\":true" : ",\"finished\":false";
  out += ",\"error\":";
  append_json_string(out, p.error);
  out += "}";
  return out;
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
           EmitEvent emit, net::HttpClient client, const Seams* seams, const StartThread& start) {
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
    started = start([ctx = HdContext{std::move(emit), std::move(client), hd, seams}]() mutable {
      hd_thread(std::move(ctx));
    });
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
                                       const vopack::Top& manifest,
                                       const std::optional<std::string>& wanted_map,
                                       const std::function<bool(const MissingPack&)>& has_part) {
  if (candidates.empty()) return std::nullopt;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (has_part(candidates[i])) return i;
  }
  if (wanted_map) {
    if (auto map = manifest.maps.find(*wanted_map); map != manifest.maps.end()) {
      // The positions the catalog gives the groups: the later one of a name listed twice.
      std::unordered_map<std::string_view, std::uint16_t> position;
      for (std::size_t i = 0; i < manifest.groups.size(); ++i) {
        position[manifest.groups[i]] = static_cast<std::uint16_t>(i);
      }
      std::vector<std::uint16_t> wanted;
      for (const std::string& name : map->second) {
        if (auto at = position.find(name); at != position.end()) wanted.push_back(at->second);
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
