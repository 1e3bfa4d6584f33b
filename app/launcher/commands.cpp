/*
 * Receives the calls the application's pages make by command name, checks their arguments and
 * answers each through its reply. Quick commands run and resolve on the calling thread, a check
 * only starts its thread there, and the news and folder-move commands go through the shell's async
 * runner with a copy of the reply. The shared AppState is fetched from the shell on each use. Its
 * `busy` flag keeps an uninstall and a check from overlapping.
 */
#include "app/launcher/commands.h"

#include <cstdlib>

#include "app/launcher/app_state.h"
#include "app/launcher/check.h"
#include "app/launcher/game_window.h"
#include "app/launcher/move_install.h"
#include "app/launcher/move_record.h"
#include "app/launcher/news.h"
#include "app/launcher/settings.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"

namespace vo {

namespace {

std::shared_ptr<AppState> app_state(shell::Shell& shell) {
  auto state = shell.state<AppState>();
  if (!state) throw std::logic_error("the application state is not managed by the shell");
  return state;
}

// Looks up one argument; a missing or mistyped one rejects the call and the body does not run.
template <class T>
bool take(shell::Invocation& call, Result<T> arg, T& out) {
  if (!arg) {
    call.reply.reject(arg.error());
    return false;
  }
  out = std::move(arg).value();
  return true;
}

}  // namespace

std::filesystem::path settings_file(const shell::Shell& shell) {
  auto folders = shell.folders();
  return settings_path(folders ? std::optional<std::filesystem::path>(folders->config)
                               : std::nullopt);
}

Info info(shell::Shell& shell) {
  return gather_info(settings_file(shell), app_state(shell)->options);
}

bool check(shell::Shell& shell, bool repair) {
  CheckThreadEnv env;
  env.app = app_state(shell);
  // The option can only turn repair on: a page that asks for a repair gets one whatever the option
  // says.
  if (!repair && env.app->options.repair) repair = true;
  env.emit = [&shell](std::string_view event, const std::string& payload) {
    (void)shell.emit(std::string(event), payload);
  };
  // A move that a crash cut short is finished or undone first, so that the check finds the whole
  // install where the settings point.
  env.install_dir = [path = settings_file(shell), app = env.app] {
    // Runs on the check thread after check() has returned, hence the captured copies of the path
    // and the state handle. The caller already holds `busy` by then.
    settle_interrupted_move(path);
    return resolve_install_dir(path, app->options);
  };
  if (auto folders = shell.folders()) env.resource_dir = folders->resources;
  return start_check(env, repair);
}

void set_lang(shell::Shell& shell, const std::string& lang) {
  (void)update_settings(settings_file(shell), [&](Settings& s) { s.lang = lang; });
}

void hd_pause(shell::Shell& shell, bool paused) {
  // Separate from Hd::stop, which a check raises and clears, so a user's pause survives a check.
  app_state(shell)->hd->paused.store(paused, std::memory_order_release);
}

// Keeps a folder only if its last path component equals the bundle id, and lists it once. With id
// "a.b", config "/u/a.b", cache "/u/a.b" and data "/u/other" give just "/u/a.b".
std::vector<std::filesystem::path> removable_user_folders(const shell::AppFolders& folders,
                                                          std::string_view bundle_id) {
  std::vector<std::filesystem::path> out;
  // A path ending in a separator has an empty filename, so an empty id would match it and offer an
  // unrelated folder for deletion.
  if (bundle_id.empty()) return out;
  for (const std::string* folder :
       {&folders.config, &folders.cache, &folders.local_data, &folders.data}) {
    const std::filesystem::path p(*folder);
    if (folder->empty() || p.filename() != bundle_id) continue;  // never a folder it does not name
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// On success `busy` and Hd::stop stay set, so no check can start and refill the folders before the
// process exits. Both refusals come before anything is changed.
Status uninstall_data(shell::Shell& shell, bool all) {
  if (shell.has_window("game")) return fail("busy");
  auto app = app_state(shell);
  if (app->busy.exchange(true)) return fail("busy");
  app->hd->stop.store(true, std::memory_order_release);
  app->release_store();

  // Resolved before any deletion, because with `all` the config folder that holds the settings may
  // go too.
  const std::filesystem::path root = resolve_install_dir(settings_file(shell), app->options);
  std::error_code ec;
  std::filesystem::remove_all(root / "packs", ec);
  std::filesystem::remove_all(root / "state", ec);
  // The root may be a folder the user chose, so it goes only when nothing else is left in it.
  if (std::filesystem::is_empty(root, ec) && !ec) std::filesystem::remove(root, ec);
  if (all) {
    if (auto folders = shell.folders()) {
      for (const auto& folder : removable_user_folders(*folders, shell.config().bundle_id)) {
        std::filesystem::remove_all(folder, ec);
      }
    }
  }
  log_line(vo::format("uninstall: removed the game files in {}", path_text(root)));
  shell.exit(0);
  return {};
}

void test_log(shell::Shell& shell, std::string_view msg) {
  if (app_state(shell)->options.test) log_line(vo::format("ui: {}", escape_line_text(msg)));
}

// Returns false only for an unknown name, leaving the reply untouched. A rejected argument still
// counts as handled, since the rejection is the answer.
bool invoke_handler(shell::Shell& shell, shell::Invocation& call) {
  const std::string& name = call.command;
  const shell::CommandArgs& args = call.args;
  if (name == "info") {
    call.reply.resolve(to_json(info(shell)));
  } else if (name == "check") {
    bool repair = false;
    if (take(call, args.boolean("repair"), repair)) {
      // A check that could not start resolves as "false" rather than rejecting; the outcome of a
      // started one arrives later as a "patch" event.
      call.reply.resolve(check(shell, repair) ? "true" : "false");
    }
  } else if (name == "set_lang") {
    std::string lang;
    if (take(call, args.text("lang"), lang)) {
      set_lang(shell, lang);
      call.reply.resolve_null();
    }
  } else if (name == "hd_pause") {
    bool paused = false;
    if (take(call, args.boolean("paused"), paused)) {
      hd_pause(shell, paused);
      call.reply.resolve_null();
    }
  } else if (name == "test_log") {
    std::string msg;
    if (take(call, args.text("msg"), msg)) {
      test_log(shell, msg);
      call.reply.resolve_null();
    }
  } else if (name == "uninstall_data") {
    bool all = false;
    if (take(call, args.boolean("all"), all)) {
      auto done = uninstall_data(shell, all);
      done ? (void)call.reply.resolve_null() : (void)call.reply.reject(done.error());
    }
  } else if (name == "news") {
    // The reply is copied because `call` is only borrowed and may be gone when the task runs.
    shell.run_async([&shell, reply = call.reply] { news(shell, reply); });
  } else if (name == "play") {
    play(shell, call);
  } else if (name == "set_install_dir") {
    std::string dir;
    if (take(call, args.text("dir"), dir)) {
      shell.run_async([&shell, reply = call.reply, dir] { set_install_dir(shell, reply, dir); });
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace vo
