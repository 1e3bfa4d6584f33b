#include "app/launcher/check.h"

#include <cstdlib>
#include <system_error>

#include "app/hd/hd.h"
#include "app/launcher/app_state.h"
#include "app/net/patch_base.h"
#include "app/patcher/check_flow.h"
#include "app/store/store.h"
#include "base/log.h"
#include "base/text.h"

namespace vo {

namespace {

void finish_with_error(const CheckThreadEnv& env, const std::string& text) {
  log_line(vo::format("patch: error {}", escape_line_text(text)));
  env.app->busy.store(false);
  env.app->hd->stop.store(false);
  if (env.emit) env.emit("patch", to_json({std::string(phase::kError), 0, 0, 0, "", 0, 0, text}));
}

// Hands the HD downloader the new store and starts its thread when none runs. A thread that
// cannot be started does not undo a check that succeeded: the line says why, and Hd::running is
// clear again, so that the next check can try.
void start_hd_downloader(const CheckThreadEnv& env, const std::shared_ptr<Store>& store,
                         const std::string& patch_base) {
  AppState& app = *env.app;
  const StartThread start = env.start_thread ? env.start_thread : app.threads.starter();
  try {
    hd::spawn(app.hd, store, patch_base, env.emit, app.client, app.stop, start, env.seams);
  } catch (const std::exception& e) {
    log_line(
        vo::format("hd: the background download cannot start: {}", escape_line_text(e.what())));
  }
}

void run_check(const CheckThreadEnv& env, bool repair) {
  AppState& app = *env.app;
  const Options& options = app.options;
  CheckContext ctx{env.emit,   env.install_dir(), net::patch_base(options.patch_base),
                   app.client, env.resource_dir,  env.seams};
  ctx.use_options(options);
  // At quit the check leaves its transfer at once and ends without another try, so that the end
  // of the application does not wait out a download.
  ctx.halt = [stop = app.stop] { return stop.raised(); };
  const auto start = env.seams->now();
  auto outcome = check_flow(ctx, repair);
  if (!outcome) return finish_with_error(env, outcome.error());

  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(env.seams->now() - start).count());
  const std::string summary = check_summary(*outcome, ms);
  const vopack::Top& top = outcome->manifest;
  log_line(
      vo::format("patch: ready build {} seq {} {}", escape_line_text(top.build), top.seq, summary));
  auto store = open_store(ctx.root, std::move(outcome->catalog));
  app.set_store(store);
  // The downloader gets the new store while it is still stopped: one that woke before the hand-
  // over would make a pass on the previous release's store with the new release's packs.
  if (!outcome->offline) start_hd_downloader(env, store, ctx.patch_base);
  app.busy.store(false);
  app.hd->stop.store(false);
  if (env.emit) {
    env.emit("patch",
             to_json({std::string(phase::kReady), 0, 0, 0, top.build, top.seq, 0, summary}));
  }
}

}  // namespace

bool start_check(const CheckThreadEnv& env, bool repair) {
  AppState& app = *env.app;
  if (app.busy.exchange(true)) return false;
  app.release_store();
  app.hd->stop.store(true, std::memory_order_release);
  bool started = false;
  try {
    started = app.threads.start([env, repair] { check_thread(env, repair); });
  } catch (const std::system_error&) {
    log_line("failed to spawn thread");
    std::_Exit(101);
  }
  if (!started) app.busy.store(false);  // the application is ending
  return started;
}

void check_thread(const CheckThreadEnv& env, bool repair) {
  try {
    run_check(env, repair);
  } catch (const std::exception& e) {
    finish_with_error(env, vo::format("internal error: {}", e.what()));
  } catch (...) {
    finish_with_error(env, "internal error");
  }
}

}  // namespace vo
