/*
 * Puts the launcher together on a shell. The application context is built first, on a thread with
 * a large stack, and `assemble` then settles whether this start goes on or was handed to a running
 * instance. If it goes on, the state, the request scheme, the command handler and a setup step are
 * registered; that step later builds the window and starts the update check and the test runners.
 * Test options change the log, the update endpoint and how the window appears.
 */
#include "app/launcher/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "app/game/scheme_server.h"
#include "app/game/webview_tweaks.h"
#include "app/harness/snapshots.h"
#include "app/harness/test_script.h"
#include "app/hd/hd_state.h"
#include "app/launcher/app_state.h"
#include "app/launcher/commands.h"
#include "app/launcher/hd_rate.h"
#include "app/launcher/second_start.h"
#include "app/launcher/self_update.h"
#include "app/launcher/settings.h"
#include "base/log.h"
#include "base/text.h"

namespace vo {

namespace {

// The failure text in build_context_on_its_own_thread() names this size, so the two change
// together.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

}  // namespace

void die(std::string_view line) {
  log_line(line);
  // _Exit runs no destructors or exit handlers and flushes no stdio buffers, so the line has to be
  // logged before it.
  std::_Exit(101);
}

void redirect_test_log(const Options& options) {
  const auto& path = options.test_log;  // none outside test mode
  if (!path) return;
  // With O_APPEND each write lands at the end, so several starts can share one log. Close-on-exec
  // does not pass to the copy that dup2 makes, so standard error survives an exec. If the open
  // fails, standard error stays as it was.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

AppContext build_context_on_its_own_thread() {
  struct Job {
    std::optional<AppContext> context;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // An exception that left the thread function would end the process without a message, so
        // its text is carried back in `job`. That object lives on the caller's stack, which holds
        // because the caller joins before reading it.
        try {
          j->context = build_app_context();
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // die() does not return, so the join below is never reached with a thread that was not created.
  if (rc != 0) die("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) {
    die(vo::format("building the application context failed: {}", escape_line_text(job.failure)));
  }
  return std::move(*job.context);
}

void apply_test_update_endpoint(AppContext& context, const Options& options) {
  const auto& endpoint = options.update_endpoint;  // none outside test mode
  if (!endpoint) return;
  auto updater = context.plugins.find("updater");
  // find gives end() also when `plugins` is not an object, and indexing a non-object value such as
  // a string by key would throw, so both cases leave the context unchanged.
  if (updater == context.plugins.end() || !updater->is_object()) return;
  (*updater)["endpoints"] = nlohmann::json::array({*endpoint});
  (*updater)["dangerousInsecureTransportProtocol"] = true;
}

shell::WindowOptions launcher_window(const shell::ShellConfig& config, bool test) {
  shell::WindowOptions w;
  w.label = "main";
  w.url = config.app_url("index.html");
  w.title = "Velmo Online";
  w.inner_size = {900, 560};
  w.resizable = false;
  if (test) {
    w.position = shell::Point{-20000, -20000};
    w.visible = false;
    w.focused = false;
  } else {
    w.centered = true;
  }
  return w;
}

// The test harness's runners: on the application's threads, which its end waits for; a run stops
// at once when the application ends, before the shell it drives goes.
void start_test_runners(shell::Shell& shell) {
  const auto app = shell.state<AppState>();
  if (!app) return;
  harness::RunnerEnv env;
  env.shell = &shell;
  env.options = app->options;
  env.start = app->threads.starter();
  // The closure copies the stop signal, so a sleeping runner can be woken at the application's end
  // without holding the state.
  env.sleep_until = harness::sleep_until_or([stop = app->stop] { return stop.raised(); });
  harness::snapshots(env);
  harness::test_script(env);
}

Status setup_app(shell::Shell& shell, std::shared_ptr<Hd>& setup_hd, const AppContext& context,
                 const Options& options) {
  const bool test = options.test;
  if (test) shell.capabilities().set_accessory_activation_policy();
  // A rate given in the options wins over the saved one; with neither, the rate stays as it was.
  if (!options.hd_rate) {
    if (auto mb = load_settings(settings_file(shell)).hd_rate_mb) {
      setup_hd->rate.store(hd_rate_from_mb(*mb), std::memory_order_release);
    }
  }
  if (auto built = shell.build_window(launcher_window(shell.config(), test)); !built) return built;
  // Queued: it runs after this step, on the window's webview.
  (void)shell.run_with_webview("main", [&shell, test](const shell::NativeHandles& h) {
    game::launcher_insets_tweak(shell.capabilities(), h, test);
  });
  if (test) {
    // Hidden before and again after the show, so that showing the window does not leave it in
    // view.
    game::hide_test_window(shell, "main", test);
    (void)shell.show("main");
    game::hide_test_window(shell, "main", test);
    log_line(vo::format("launcher {} start (pid {})", context.version, ::getpid()));
  }
  const auto settings = settings_file(shell);
  write_install_dir_txt(settings, resolve_install_dir(settings, options));
  spawn_self_update(shell, context, options);
  start_test_runners(shell);
  // Drops the setup step's share of the Hd state; the pointer is a reference to the one kept in
  // the setup closure.
  setup_hd.reset();
  return {};
}

void assemble(shell::Shell& shell, std::shared_ptr<Hd> hd, std::shared_ptr<Hd> setup_hd,
              net::HttpClient client, const AppContext& context, const Options& options) {
  if (const auto handed_over = install_single_instance(shell, context.bundle_id, options)) {
    shell.exit(*handed_over);  // this start ends here: nothing else is built
    return;
  }
  // The shell and the scheme handler share this state, so a request can still reach the running
  // game through it.
  auto app = std::make_shared<AppState>(std::move(hd), std::move(client), options);
  shell.manage(app);
  // The game's requests: answered by the content server from the running game's store.
  const game::GameSource running_game = [app] { return app->game(); };
  // Each request on a thread of the application's group, which its end waits for (quit.h).
  (void)shell.register_scheme(
      "velmo", [running_game, start = app->threads.starter()](shell::SchemeRequest request,
                                                              shell::SchemeResponder responder) {
        game::scheme_handler(running_game, std::move(request), std::move(responder), start);
      });
  shell.set_command_handler(
      [&shell](shell::Invocation& call) { return invoke_handler(shell, call); });
  // The closure is mutable because setup_app() clears `setup_hd`. `context` is held by reference
  // and must live until the setup step has run; `options` is copied.
  shell.set_setup([setup_hd, &context, options](shell::Shell& s) mutable {
    return setup_app(s, setup_hd, context, options);
  });
}

}  // namespace vo
