// Shell: the desktop shell the launcher runs on — windows with webviews addressed by label, the
// page's command channel and events, custom URL schemes, the main thread and two thread pools,
// native dialogs, per-user folders, and the process's end.
//
// One interface, implemented once by the engine (engine.h) over small platform hooks; one
// backend per platform (shell/gtk/ for GTK 3 + WebKitGTK 4.1) and an in-memory fake for tests
// (shell/fake/) supply them. No platform type appears here.
//
// Threads. Assembly (register_scheme, set_command_handler, set_setup, set_quit_hook, manage) and
// run() happen on the main thread before the event loop starts. Everything else may be called
// from any thread: window and page operations called off the main thread are carried out on the
// main thread and the caller waits for their result (so never call them from the main thread
// while it waits for the caller). Handlers given to the shell (setup, quit hook, commands,
// schemes, window events, run_with_webview callbacks, dialog answers) run on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/options.h"
#include "base/result.h"
#include "shell/assets.h"
#include "shell/capabilities.h"
#include "shell/command.h"
#include "shell/folders.h"
#include "shell/native.h"
#include "shell/permissions.h"
#include "shell/scheme.h"
#include "shell/window.h"

namespace vo::shell {

// A 32-bit RGBA image, rows top to bottom, no padding.
struct Icon {
  int width = 0;
  int height = 0;
  std::string rgba;  // width * height * 4 bytes
};

struct ShellConfig {
  std::string app_name;   // the application's name ("Velmo Online")
  std::string bundle_id;  // names the per-user folders
  // The application's own pages are served from `app_scheme`://`app_host`/ out of `assets`;
  // this is the only origin whose pages may be granted anything.
  std::string app_scheme = "vo-app";
  std::string app_host = "launcher";
  AssetTable assets;
  PermissionTable permissions;
  std::optional<Icon> icon;  // default icon of every window
  std::size_t async_threads = 2;
  std::size_t blocking_threads = 64;
  // The session's folders the per-user folders are named from (base/options.h).
  UserDirs user_dirs;
  // In test mode, VO_TEST_ASK: "yes" or "no" answers every yes/no question without showing it.
  std::optional<std::string> test_ask;

  std::string app_origin() const { return app_scheme + "://" + app_host; }
  // The address of an embedded file, e.g. app_url("index.html").
  std::string app_url(std::string_view path) const {
    return app_origin() + "/" + std::string(path);
  }
};

struct AskOptions {
  std::string message;
  std::string title;
  std::string parent;  // label of the window the question belongs to ("" for none)
};

using Task = std::function<void()>;

class Shell;
// The setup step: runs once on the main thread when the event loop is ready. A failure stops the
// application: run() writes one line "shell: setup failed: <text>" and returns 101.
using SetupHook = std::function<Status(Shell&)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // ---- assembly: main thread, before run() ----

  // Registers an asynchronous handler for `scheme` ("velmo"). The application's own scheme is the
  // shell's and cannot be registered.
  virtual Status register_scheme(std::string scheme, SchemeHandler handler) = 0;
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_setup(SetupHook setup) = 0;
  // `hook` runs once on the main thread when the event loop begins to end (its last window has
  // closed, exit() was asked for, or the setup step failed), before run() returns: the moment the
  // application stops taking on anything new. A restart() ends the process without it.
  virtual void set_quit_hook(Task hook) = 0;

  // Hangs a shared object on the shell (AppState); state<T>() finds it from any thread.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mu_);
    managed_[typeid(T)] = std::move(value);
  }
  // The managed object of type T, or nullptr.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mu_);
    auto it = managed_.find(typeid(T));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Runs the setup step and the event loop on the calling thread, which becomes the main thread.
  // Returns when the loop ends: 0 when the last window has closed, the status given to exit(),
  // 101 when the setup step failed or the shell could not start (one line on standard error).
  virtual int run() = 0;

  // ---- windows (any thread) ----

  // Builds a window. Fails when the label is in use, the options are unusable or the shell is not
  // running; the text says why.
  virtual Status build_window(const WindowOptions& options) = 0;
  // Each fails only when no window has that label (or the shell has stopped).
  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status focus(const std::string& label) = 0;
  virtual Status set_position(const std::string& label, Point position) = 0;
  virtual Result<Point> position(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  // Destroys the window: its event handler gets `destroyed`, and when it was the last window the
  // event loop ends.
  virtual Status close(const std::string& label) = 0;
  // The labels of all windows, in the order they were built.
  virtual std::vector<std::string> windows() = 0;
  bool has_window(const std::string& label) {
    for (const std::string& l : windows()) {
      if (l == label) return true;
    }
    return false;
  }
  // Replaces the window's event handler.
  virtual Status set_window_event_handler(const std::string& label, WindowEventHandler handler) = 0;

  // ---- pages (any thread) ----

  // Runs `script` in the window's page; its result is dropped. Fire and forget.
  virtual Status eval(const std::string& label, std::string script) = 0;
  // Hands the event to the listeners of every page that has the page interface. `payload_json`
  // must be JSON text; it reaches the page as data, never as script text. A page still in its
  // first load gets its events when that load has ended, in the order sent (a short queue per
  // page: the oldest beyond it is dropped).
  virtual Status emit(std::string event, std::string payload_json) = 0;
  // The same for the page of one window only.
  virtual Status emit_to(const std::string& label, std::string event, std::string payload_json) = 0;
  // Queues `callback` to run on the main thread with the window's native handles. Fails when no
  // window has that label; does not wait.
  virtual Status run_with_webview(const std::string& label,
                                  std::function<void(const NativeHandles&)> callback) = 0;
  // The window's native handles now, for main-thread code that adjusts the window in the middle
  // of its own steps (so that they keep their order with show() and hide()); valid until control
  // returns to the event loop. Fails off the main thread and when no window has that label.
  virtual Result<NativeHandles> native_handles(const std::string& label) = 0;
  // The capability layer of this backend (main thread, with handles from run_with_webview or
  // native_handles).
  virtual Capabilities& capabilities() = 0;

  // ---- native dialogs (any thread; `answer` runs on the main thread, exactly once) ----

  // A modal yes/no question of kind "warning"; answers true for yes.
  virtual void ask(AskOptions options, std::function<void(bool)> answer) = 0;
  // A folder picker (folders only, one choice); answers the path, or nullopt when cancelled.
  virtual void pick_folder(std::string title, std::string parent,
                           std::function<void(std::optional<std::string>)> answer) = 0;

  // ---- runtime (any thread) ----

  // Runs `task` on the main thread, soon, in the order posted. Returns false when the shell has
  // stopped (the task is dropped).
  virtual bool post_main(Task task) = 0;
  // Runs `task` on the asynchronous runtime (short work that does not block).
  virtual bool run_async(Task task) = 0;
  // Runs `task` on the blocking-task pool (work that waits on disk or network).
  virtual bool run_blocking(Task task) = 0;
  // Whether the calling thread is the main thread.
  virtual bool on_main_thread() const = 0;

  // ---- the application (any thread) ----

  virtual const ShellConfig& config() const = 0;
  // The per-user folders (folders.h), or why they cannot be told.
  virtual Result<AppFolders> folders() const = 0;
  // Ends the event loop without window-destroyed events; run() returns `status`. Once the loop is
  // ending (an earlier exit, the last window closed, a failed setup), it changes nothing.
  virtual void exit(int status) = 0;
  // Replaces this process by a new start of the same executable with the same arguments. Returns
  // only when that fails, with the reason.
  virtual Status restart() = 0;

 private:
  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};

// The shell of the platform this build is for (GTK 3 + WebKitGTK 4.1 on Linux). Call on the
// thread that will call run().
std::unique_ptr<Shell> make_platform_shell(ShellConfig config);

// Runs `work` on the blocking-task pool and hands its result to `then` on the asynchronous
// runtime, so that no runtime thread waits for the blocking work. An exception thrown by `work`
// becomes a failure with the pool's text ("blocking task failed: ..."); when the shell has stopped,
// `then` gets "the shell has stopped". T is the value type (void for none).
template <class T>
void run_blocking_then(Shell& shell, std::function<Result<T>()> work,
                       std::function<void(Result<T>)> then);

std::string blocking_failure_text(const char* what);
std::string shell_stopped_text();

template <class T>
void run_blocking_then(Shell& shell, std::function<Result<T>()> work,
                       std::function<void(Result<T>)> then) {
  // `then` must run exactly once even when a pool drops the task: a shared guard calls it with
  // the stopped text when the last copy goes unanswered.
  struct Guard {
    std::function<void(Result<T>)> then;
    ~Guard() {
      if (then) then(fail(shell_stopped_text()));
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->then = std::move(then);
  bool posted = shell.run_blocking([&shell, work = std::move(work), guard]() mutable {
    auto result = std::make_shared<Result<T>>(fail(shell_stopped_text()));
    try {
      *result = work();
    } catch (const std::exception& e) {
      *result = fail(blocking_failure_text(e.what()));
    } catch (...) {
      *result = fail(blocking_failure_text(nullptr));
    }
    shell.run_async([guard, result]() {
      auto then = std::move(guard->then);
      guard->then = nullptr;
      then(std::move(*result));
    });
  });
  (void)posted;  // when it was refused, the guard answers as the task is dropped
}

}  // namespace vo::shell
