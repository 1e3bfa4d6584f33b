#include "app/launcher/self_update.h"

#include <time.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "app/launcher/app_state.h"
#include "app/update/install.h"
#include "app/update/updater.h"
#include "base/log.h"
#include "base/stop_signal.h"
#include "base/text.h"

namespace vo {

namespace {

using Sleep = std::function<void(std::chrono::milliseconds)>;

void log_update_line(std::string_view text) {
  log_line(vo::format("launcher update: {}", escape_line_text(text)));
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Restarts once AppState::busy is clear, looking again after each sleep on the blocking pool; hands
// the restart to the game window's close when that window is open. A pool that refuses the sleep
// (the shell is stopping) ends the wait without a restart.
void restart_when_idle(shell::Shell& shell, Sleep sleep) {
  auto app = shell.state<AppState>();
  if (app && app->busy.load(std::memory_order_acquire)) {
    (void)shell.run_blocking([&shell, sleep] {
      sleep(kUpdateWait);
      (void)shell.run_async([&shell, sleep] { restart_when_idle(shell, sleep); });
    });
    return;
  }
  if (shell.has_window("game")) return;  // its close handler restarts (update_pending)
  if (Status restarted = shell.restart(); !restarted) log_update_line(restarted.error());
}

void install(shell::Shell& shell, std::shared_ptr<const update::Updater> updater,
             update::Update offered, Sleep sleep) {
  const std::string version = offered.version();
  // At quit (AppState::stop) the download ends at once: the shell's blocking pool, which the end
  // of the application waits for, is not held by it.
  const auto app = shell.state<AppState>();
  auto quitting = [stop = app ? app->stop : StopSignal()] { return stop.raised(); };
  shell::run_blocking_then<void>(
      shell,
      [updater, offered = std::move(offered), quitting] {
        return updater->download_and_install(offered, quitting);
      },
      [&shell, version, sleep](Status installed) {
        if (!installed) {
          log_update_line(vo::format("refused / failed: {}", installed.error()));
          (void)shell.emit("launcher-update-failed", json_string(installed.error()));
          return;
        }
        log_update_line(vo::format("installed {}", version));
        update_pending().store(true, std::memory_order_release);
        restart_when_idle(shell, sleep);
      });
}

}  // namespace

void update_wait_sleep(std::chrono::milliseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec left{static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::nanoseconds(duration - seconds).count())};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void self_update(shell::Shell& shell, SelfUpdateJob job) {
  auto made = update::Updater::create(job.plugins, job.running_version, job.executable);
  if (!made) return log_update_line(made.error());
  auto updater = std::make_shared<const update::Updater>(std::move(made).value());
  shell::run_blocking_then<std::optional<update::Update>>(
      shell,
      [updater, executable = job.executable] {
        // What an update killed during its download left beside the executable goes first.
        update::remove_stale_new_files(executable);
        return updater->check();
      },
      [&shell, updater, running = job.running_version,
       sleep = job.sleep](Result<std::optional<update::Update>> found) {
        if (!found) return log_update_line(found.error());
        if (!*found) return;  // nothing newer
        update::Update offered = std::move(**found);
        log_update_line(vo::format("{} -> {}", running, offered.version()));
        (void)shell.emit("launcher-update", json_string(offered.version()));
        install(shell, updater, std::move(offered), sleep);
      });
}

void spawn_self_update(shell::Shell& shell, const AppContext& context, const Options& options) {
  if (options.no_self_update) return;
  std::error_code ec;
  SelfUpdateJob job;
  job.plugins = context.plugins;
  job.running_version = context.version;
  job.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  (void)shell.run_async([&shell, job = std::move(job)]() mutable { self_update(shell, job); });
}

}  // namespace vo
