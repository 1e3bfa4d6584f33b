#include "app/launcher/game_window.h"

#include <exception>
#include <mutex>

#include "app/game/game_page.h"
#include "app/game/game_scripts.h"
#include "app/game/webview_tweaks.h"
#include "app/harness/page_scripts.h"
#include "app/launcher/app_state.h"
#include "app/launcher/commands.h"
#include "base/log.h"
#include "base/text.h"
#include "deploy/deployment.h"

namespace vo {

namespace {

constexpr const char* kGame = "game";
constexpr const char* kMain = "main";

std::shared_ptr<AppState> app_state(shell::Shell& shell) {
  auto state = shell.state<AppState>();
  if (!state) throw std::logic_error("the application state is not managed by the shell");
  return state;
}

// Two plays at once (a double click) would both find no window and build one each: the second
// build would fail and replace the first one's record. One at a time, the second only focuses.
std::mutex& opening() {
  static std::mutex mu;
  return mu;
}

// The game window's description, scripts included.
Result<shell::WindowOptions> game_window_options(shell::Shell& shell, const Options& options) {
  const bool test = options.test;
  shell::WindowOptions w;
  w.label = kGame;
  w.url =
      game::game_page_address(test ? game::test_page_query(options.test_query.value_or("")) : "");
  w.title = "Velmo Online";
  w.inner_size = game::game_window_size(options.game_size);
  w.min_inner_size = game::kMinGameSize;
  if (test) {
    w.position = shell::Point{-20000, -20000};
    w.focused = false;
  } else {
    w.centered = true;
  }
  auto scripts =
      harness::game_window_scripts(game::game_script_switches(options), deployment::web_domain());
  if (!scripts) return scripts.take_error();
  w.init_scripts = std::move(scripts).value();
  // Given with the build, so that a window closed at once still brings the launcher back.
  w.on_event = [&shell](shell::WindowEvent event) { on_game_window_event(shell, event); };
  return w;
}

// What follows a successful build, handed to the main thread as one task that is not waited for,
// so that its steps keep their order wherever open_game runs; each tweak is queued on the
// window's webview from there.
void after_build(shell::Shell& shell, bool test, bool fps60) {
  (void)shell.post_main([&shell, test, fps60] {
    // Closed at once: its close handler has brought the launcher back, which stays.
    if (!shell.has_window(kGame)) return;
    if (test) show_test_game_window(shell, kGame);
    (void)shell.run_with_webview(kGame, [&shell](const shell::NativeHandles& h) {
      game::game_insets_tweak(shell.capabilities(), h);
    });
    if (!fps60) {
      (void)shell.run_with_webview(kGame, [&shell](const shell::NativeHandles& h) {
        game::disable_60fps_cap(shell.capabilities(), h);
      });
    }
    if (shell.has_window(kMain)) (void)shell.hide(kMain);
  });
}

}  // namespace

Status open_game(shell::Shell& shell) {
  auto app = app_state(shell);
  std::shared_ptr<Store> store = app->store();
  if (!store) return fail("not ready");
  // A move or an uninstall holds the flag while it changes the store's folder.
  if (app->busy.load()) return fail("busy");

  std::lock_guard one_at_a_time(opening());
  if (shell.has_window(kGame)) {
    (void)shell.focus(kGame);
    return {};
  }
  const Options& switches = app->options;
  const bool test = switches.test;
  app->set_game(std::make_shared<Game>(
      Game{std::move(store), app->hd, app->client, app->stop, test, switches.asset_base}));

  auto options = game_window_options(shell, switches);
  if (options && test) log_line("play: opening the game window");
  Status built = options ? shell.build_window(*options) : Status(options.take_error());
  if (!built) {
    // No window will ever close to drop it: the record goes now, and with it its hold on the
    // store, whose packs would otherwise stay open across later checks.
    app->set_game(nullptr);
    log_line(vo::format("play: {}", escape_line_text(built.error())));
    return built;
  }
  after_build(shell, test, switches.fps60);
  return {};
}

void show_test_game_window(shell::Shell& shell, const std::string& label) {
  game::hide_test_window(shell, label, true);
  (void)shell.show(label);
  game::hide_test_window(shell, label, true);
}

void on_game_window_event(shell::Shell& shell, shell::WindowEvent event) {
  if (event != shell::WindowEvent::destroyed) return;
  auto app = app_state(shell);
  app->set_game(nullptr);
  if (update_pending().load(std::memory_order_acquire)) {
    log_line("launcher update: restarting after the game window closed");
    Status restarted = shell.restart();
    if (restarted) return;
    // The launcher must not stay hidden behind a restart that did not happen.
    log_line(vo::format("launcher update: {}", escape_line_text(restarted.error())));
  }
  if (shell.has_window(kMain)) {
    (void)shell.show(kMain);
    game::hide_test_window(shell, kMain, app->options.test);
  }
  (void)shell.emit("recheck", "null");
  (void)check(shell, false);
}

void play(shell::Shell& shell, const shell::Invocation& call) {
  shell.run_async([&shell, reply = call.reply] {
    try {
      Status opened = open_game(shell);
      opened ? (void)reply.resolve_null() : (void)reply.reject(opened.error());
    } catch (const std::exception& e) {
      (void)reply.reject(vo::format("play: {}", e.what()));
    }
  });
}

}  // namespace vo
