// ShellEngine: the shell (shell.h) as it is on every platform, with small hooks for the platform.
//
// A backend derives from ShellEngine and supplies the hooks below (`*_impl`): making, showing and
// destroying its native windows, handing scripts and events to a page, its dialogs, and its event
// loop. Everything else is decided here, once: the window table and its label rules, carrying a
// call from another thread to the main thread and waiting for its result, the order of
// main-thread tasks, the two thread pools, the checks of window options and events, the routing
// of page messages and scheme requests, and every error text of the shell.
//
// Threads. The Shell operations keep shell.h's contract. Hooks run on the main thread, except
// wake_main_impl and broadcast_impl (any thread). A backend calls run_main_queue,
// window_destroyed, page_message, scheme_request and the lookups on the main thread;
// finish_on_main from any thread. The main thread is the thread that made the engine.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/dispatch.h"
#include "shell/shell.h"
#include "shell/thread_pool.h"

namespace vo::shell {

class ShellEngine : public Shell {
 public:
  ~ShellEngine() override;
  ShellEngine(const ShellEngine&) = delete;
  ShellEngine& operator=(const ShellEngine&) = delete;

  // ---- Shell ----
  Status register_scheme(std::string scheme, SchemeHandler handler) final;
  void set_command_handler(CommandHandler handler) final;
  void set_setup(SetupHook setup) final;
  void set_quit_hook(Task hook) final;
  int run() final;
  Status build_window(const WindowOptions& options) final;
  Status show(const std::string& label) final;
  Status hide(const std::string& label) final;
  Status unminimize(const std::string& label) final;
  Status focus(const std::string& label) final;
  Status set_position(const std::string& label, Point position) final;
  Result<Point> position(const std::string& label) final;
  Result<bool> is_visible(const std::string& label) final;
  Status close(const std::string& label) final;
  std::vector<std::string> windows() final;
  Status set_window_event_handler(const std::string& label, WindowEventHandler handler) final;
  Status eval(const std::string& label, std::string script) final;
  Status emit(std::string event, std::string payload_json) final;
  Status emit_to(const std::string& label, std::string event, std::string payload_json) final;
  Status run_with_webview(const std::string& label,
                          std::function<void(const NativeHandles&)> callback) final;
  Result<NativeHandles> native_handles(const std::string& label) final;
  void ask(AskOptions options, std::function<void(bool)> answer) final;
  void pick_folder(std::string title, std::string parent,
                   std::function<void(std::optional<std::string>)> answer) final;
  bool post_main(Task task) final;
  bool run_async(Task task) final;
  bool run_blocking(Task task) final;
  bool on_main_thread() const final { return std::this_thread::get_id() == main_thread_; }
  const ShellConfig& config() const final { return config_; }
  void exit(int status) final;

  // The most events that wait for a page's first load; beyond it the oldest is dropped (with a
  // line on standard error).
  static constexpr std::size_t kMaxPendingEvents = 32;

  // ---- what pages send (backends call these; tests may too) ----

  // A message of a page: decoded, checked against the permission table and dispatched
  // (dispatch.h). `reply` gets exactly one answer, on the main thread. Main thread.
  void page_message(PageMessage message, std::function<void(Reply)> reply);
  // A page's request to `scheme`: the application's own scheme is served from the asset table on
  // the blocking pool; other schemes go to their handler, whose exception is reported on
  // standard error (the dropped responder answers 500). Returns false when no handler has that
  // scheme (the responder, dropped, answers 500). Main thread.
  bool scheme_request(const std::string& scheme, SchemeRequest request, SchemeResponder responder);

 protected:
  // Where the asynchronous runtime and the blocking-task pool run their tasks: on threads of
  // their own, or on the main queue (a shell for deterministic tests).
  enum class Runtime { pools, main_queue };

  // What a backend keeps of one window. Made by build_window_impl, owned by the window table,
  // destroyed on the main thread once the backend reports the window gone.
  struct NativeWindow {
    virtual ~NativeWindow() = default;
    // Whether the first load of its page has ended, so that events reach its listeners. A backend
    // whose page takes events once it is built sets it there; otherwise page_loaded() sets it.
    bool first_load_ended = false;
  };

  // Call on the thread that will call run().
  ShellEngine(ShellConfig config, Runtime runtime);

  // ---- hooks: the event loop ----

  // Prepares the platform as run() starts. A failure's text is written to standard error as
  // it stands and run() returns 101.
  virtual Status start_impl() = 0;
  // Runs the event loop until quit_loop_impl(). Returns whether the loop has ended for good (a
  // loop that only runs what is queued returns false when it is merely idle).
  virtual bool run_loop_impl() = 0;
  virtual void quit_loop_impl() = 0;
  // Any thread: tasks wait on the main queue; have run_main_queue() called on the main thread.
  virtual void wake_main_impl() = 0;

  // ---- hooks: windows ----

  // Makes the window, loads its page and shows it as `options` say. `with_interface`: the
  // window gets the page interface (page_interface.h) and the command channel, and may not leave
  // the application's origin. The label is free and the options are checked.
  virtual Result<std::unique_ptr<NativeWindow>> build_window_impl(const WindowOptions& options,
                                                                  bool with_interface) = 0;
  virtual void show_impl(NativeWindow& window) = 0;
  virtual void hide_impl(NativeWindow& window) = 0;
  virtual void unminimize_impl(NativeWindow& window) = 0;
  virtual void focus_impl(NativeWindow& window) = 0;
  virtual void set_position_impl(NativeWindow& window, Point position) = 0;
  virtual Point position_impl(NativeWindow& window) = 0;
  virtual bool is_visible_impl(NativeWindow& window) = 0;
  // Destroys the window; the backend calls window_destroyed() for it before returning.
  virtual void close_impl(NativeWindow& window) = 0;
  virtual NativeHandles handles_impl(const std::string& label, NativeWindow& window) = 0;

  // ---- hooks: pages ----

  virtual void eval_impl(NativeWindow& window, const std::string& script) = 0;
  // Hands a checked event to the page of a window that has the page interface, once its first
  // load has ended.
  virtual void deliver_event_impl(NativeWindow& window, const std::string& event,
                                  const std::string& payload_json) = 0;
  // Any thread, does not wait: hands a checked event to every page. By default one main-thread
  // task delivers it to each window with the page interface, in build order (to a page still in
  // its first load, when that has ended). Returns false when the shell has stopped.
  virtual bool broadcast_impl(std::string event, std::string payload_json);

  // ---- hooks: dialogs (`parent` may be nullptr; `answer` counts once, and dropping every copy
  // of it unanswered answers no / cancelled) ----

  virtual void ask_impl(const AskOptions& options, NativeWindow* parent,
                        std::function<void(bool)> answer) = 0;
  virtual void pick_folder_impl(const std::string& title, NativeWindow* parent,
                                std::function<void(std::optional<std::string>)> answer) = 0;

  // ---- for the backends ----

  // Runs the tasks queued for the main thread so far, in order. Main thread.
  void run_main_queue();
  // Whether tasks wait on the main queue. Any thread.
  bool main_queue_empty() const;
  // The backend reports that the first load of the page in window `label` has ended (finished or
  // failed): the events that waited for it are handed over now, in the order they were sent.
  // Later calls change nothing. Main thread.
  void page_loaded(const std::string& label);
  // The backend reports that a window is gone (closed by close() or by the user): its label is
  // free, its handler gets `destroyed` (not when the shell is quitting), and after the last one
  // the loop ends. Main thread.
  void window_destroyed(std::string label);
  // The native part of the window labelled `label`, or nullptr. Main thread.
  NativeWindow* native_window(const std::string& label);
  // The label of the first window for which `matches` holds, or "". Main thread.
  std::string label_where(const std::function<bool(NativeWindow&)>& matches);
  // Whether the page in window `label` (one with the page interface) may go to `target`: only to
  // the application's origin, never into a new window. A refusal is written to standard error.
  bool may_navigate(const std::string& label, std::string_view target, bool new_window) const;
  // The schemes the platform must serve: the application's own first, then the registered ones.
  std::vector<std::string> scheme_names() const;
  // Runs `task` on the main thread: at once when called there, else queued. Any thread.
  void finish_on_main(Task task);
  // Stops the shell: refuses further tasks, stops the pools, drops queued tasks and destroys the
  // windows without destroyed events. Every backend calls it first in its destructor. Main thread.
  void shut_down();
  // The status given to exit(), if any. Main thread.
  std::optional<int> exit_status() const { return exit_status_; }

 private:
  struct Window {
    std::string label;
    bool has_interface = false;
    WindowEventHandler handler;
    std::unique_ptr<NativeWindow> native;
    // Events (name, payload) sent before the first load of the page ended, oldest first.
    std::deque<std::pair<std::string, std::string>> pending;
  };

  // Runs `f` on the main thread and returns its result; `stopped` when it cannot run there.
  template <class T>
  T on_main(std::function<T()> f, T stopped);
  Status on_main_status(std::function<Status()> f);
  // Runs `f` on the main thread with the window labelled `label`; fails when there is none.
  Status with_window(const std::string& label, std::function<void(NativeWindow&)> f);
  template <class T>
  Result<T> read_window(const std::string& label, std::function<T(NativeWindow&)> f);
  Window* find(const std::string& label);
  // Hands an event to the window's page now, or keeps it until its first load has ended.
  void deliver(Window& w, const std::string& event, const std::string& payload);
  // Ends the event loop: the quit hook first (once), then the backend's loop.
  void end_loop();
  void run_setup();
  void stop_main_queue();
  void stop_pools();

  const ShellConfig config_;
  const std::thread::id main_thread_;
  Dispatcher dispatcher_;
  SetupHook setup_;
  Task quit_hook_;                                // main thread once run() has started
  std::map<std::string, SchemeHandler> schemes_;  // fixed once run() starts
  bool started_ = false;                          // run() has started the platform

  // Main thread only.
  std::vector<std::unique_ptr<Window>> windows_;  // in build order
  std::optional<int> exit_status_;
  bool setup_failed_ = false;
  bool quiet_ = false;   // windows go without destroyed events (exit, failed setup, shut-down)
  bool ending_ = false;  // the loop was told to end: its status is settled

  mutable std::mutex main_mu_;  // guards the main queue and stopped_
  std::deque<Task> main_queue_;
  bool main_woken_ = false;  // a wake is pending: the queue will be run
  bool stopped_ = false;     // no task is taken any more

  // Null with Runtime::main_queue. Stopped first in shut_down(): their tasks post to the main
  // queue.
  std::unique_ptr<ThreadPool> async_;
  std::unique_ptr<ThreadPool> blocking_;
};

}  // namespace vo::shell
