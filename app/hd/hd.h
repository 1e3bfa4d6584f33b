// The HD background downloader: one long-lived thread that, after a successful online check,
// fetches the grouped packs the store still misses, one at a time, at the rate Hd::rate allows,
// through the pack transfer the check's download uses too (app/patcher/pack_transfer.h). The rate
// holds on the connection as well as on the disk (net::Request's max_receive_rate): the server
// sends no faster than it allows, plus one receive buffer.
// It finishes a partial download first, prefers the groups of the map the game asked for last,
// idles while the user pauses it or a check runs, backs off after failures, records each
// finished pack's stamp, records complete groups in state/groups.json and reports its progress
// to the launcher page as the event "hd".
//
// Thread safety: hd::spawn may be called from any thread at any time; together with the end of
// the thread (Hd::running cleared under Hd::target's mutex) it guarantees at most one downloader
// thread, and that a store handed over while the thread ends is always picked up, by the thread
// still running or by a new one. The application's stop signal, handed in by hd::spawn, ends the
// thread within one chunk, one rate-limit sleep
// (at most 1 s) or one idle slice (300 ms), also while a body read stalls (the transfer asks for
// its halt while nothing arrives). emit_hd_progress and
// the pure helpers may be called from any thread. The thread reaches time, sleep and free space
// only through its Seams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/hd/hd_state.h"
#include "app/net/http_client.h"
#include "app/patcher/check_context.h"
#include "app/patcher/seams.h"
#include "app/store/store.h"
#include "base/stop_signal.h"
#include "base/thread_group.h"
#include "vopack/manifest.h"

namespace vo {

// The payload of the event "hd".
struct HdProgress {
  std::uint64_t done = 0;      // bytes of the pack in transfer + sizes of the intact grouped packs
  std::uint64_t total = 0;     // sizes of all grouped packs
  double speed = 0;            // bytes per second while bytes arrive, else 0; null when not finite
  std::uint64_t groups = 0;    // entries of the manifest's groups
  std::uint64_t complete = 0;  // ready groups
  std::string group;           // the group of the pack in hand; "" when nothing is left
  bool paused = false;         // Hd::paused at the time of the event
  bool finished = false;       // complete == groups
  std::string error;           // the text of a failed pass, else ""
};

// Compact JSON with the keys done, total, speed, groups, complete, group, paused, finished, error
// in this order; speed keeps its ".0" and is null when not finite.
std::string to_json(const HdProgress& progress);

// What the downloader thread holds for its whole life.
struct HdContext {
  EmitEvent emit;          // to the application's pages
  net::HttpClient client;  // a copy of the shared client
  std::shared_ptr<Hd> hd;  // never null
  const Seams* seams = &system_seams();
  // The application's stop signal: once it is raised, the thread leaves a transfer after the
  // chunk in hand (flushed, as for a pause), cuts a back-off wait short and ends instead of idling.
  StopSignal stop;
};

// Computes the HdProgress of `store` and ctx.hd with `in_flight` bytes of the pack in transfer
// and emits it as "hd"; a failure to emit is ignored.
void emit_hd_progress(const HdContext& ctx, const Store& store, std::uint64_t in_flight,
                      std::string_view group, std::string_view error, double speed);

// The body of the downloader thread: pass after pass on the store in ctx.hd->target until there
// is nothing left to fetch for the current target, or until ctx.stop is raised. Never throws;
// however it ends, it clears Hd::running under the target's mutex (unless a newer thread owns the
// flag by then).
void hd_thread(HdContext ctx);

namespace hd {

// Hands the downloader its new target (`store`, `patch_base`) and starts a thread running
// hd_thread with `start` when none runs, ending when `stop` is raised (the application's stop
// signal); a running thread takes the new target at its next pass.
// Throws std::runtime_error("failed to spawn thread") when the thread cannot be started; the
// flag Hd::running is then left cleared, so a later call can try again. When `start` refuses
// (the application is ending) no thread starts and Hd::running is cleared as well.
void spawn(const std::shared_ptr<Hd>& hd, std::shared_ptr<Store> store, std::string patch_base,
           EmitEvent emit, net::HttpClient client, const StopSignal& stop, const StartThread& start,
           const Seams* seams = &system_seams());

// The number of downloader threads between their start and the moment they clear Hd::running:
// 0 or 1 in a sound program. A diagnostic for tests.
std::size_t threads_alive();

}  // namespace hd

// The pack to fetch next, as an index into `candidates` (missing_grouped_packs' order): the first
// one with a partial file (`has_part`); else, when `wanted_map` names an entry of the manifest's
// maps, the first one in a group that entry lists (at the catalog's group_position); else the
// first one. None when there is no candidate.
std::optional<std::size_t> choose_pack(const std::vector<MissingPack>& candidates,
                                       const vopack::Catalog& catalog,
                                       const std::optional<std::string>& wanted_map,
                                       const std::function<bool(const MissingPack&)>& has_part);

// Whether the file system has room to finish a pack of `size` bytes with `have` already on disk:
// 256 MiB must stay free beyond the bytes still to come. An unknown `available` has room.
bool hd_has_room(std::optional<std::uint64_t> available, std::uint64_t size, std::uint64_t have);

}  // namespace vo
