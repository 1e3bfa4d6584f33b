// FakeShell: the shell in memory, for headless tests of the code built on it. It is the engine
// (shell/engine.h) with in-memory hooks, so window rules, marshalling, event checks, dispatch and
// texts are those of the platform shell.
//
// Windows are records; pages are simulated: invoke() sends a command as a page of a window would,
// through the same permission check and dispatch as the platform shell, drains, and returns the
// reply. Everything the code under test does is recorded (windows built, scripts evaluated,
// events emitted, dialogs asked). There are no pages to deliver events to: emit() records the
// event at once ("*"), emit_to() when it reaches the window. A page counts as loaded as soon as
// its window is built, unless the test holds the loads (hold_page_loads, finish_page_load).
//
// Two ways to run:
// - FakeLoop::drained (the default): no thread of its own. post_main, run_async and run_blocking
//   all append to the main queue, and drain() runs it in order until it is empty (tasks that queue
//   more tasks included); run() runs the setup step and drains. Deterministic.
// - FakeLoop::threaded: like a platform shell. The runtime and the blocking pool are thread
//   pools, and run() is an event loop on the calling thread until the last window closes, exit()
//   or a failed setup.
//
// Threads. The main thread is the thread that made the fake. Calls from other threads wait for
// the main thread to run them (in drained mode: for the next drain()), as on a platform shell;
// emit() never waits. Handlers run on the main thread. The test controls below are for the main
// thread, except emitted(), restarts() and loop_ended(), which any thread may call.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/engine.h"
#include "shell/fake/fake_capabilities.h"

namespace vo::shell {

enum class FakeLoop { drained, threaded };

class FakeShell final : public ShellEngine {
 public:
  struct FakeWindow {
    WindowOptions options;  // as built
    bool visible = false;
    Point position;
    int focus_calls = 0;
    int unminimize_calls = 0;
    std::vector<std::string> evals;
  };
  struct Emitted {
    std::string target;  // window label; "*" for emit() to every page
    std::string event;
    std::string payload;
  };

  explicit FakeShell(ShellConfig config = {}, FakeLoop loop = FakeLoop::drained);
  ~FakeShell() override;

  // ---- Shell ----
  Capabilities& capabilities() override { return caps_; }
  Result<AppFolders> folders() const override { return folders_; }
  // Counts the restart and ends the loop; returns success (nothing is replaced), or the failure
  // set with fail_next_restart.
  Status restart() override;

  // ---- test controls ----

  // Runs queued tasks in order until none is left.
  void drain();
  // Sends command `cmd` with `args_json` from the page of window `label` (at `page_uri`, default
  // the window's URL), drains, and returns the reply; nullopt when none has come after draining.
  std::optional<Reply> invoke(const std::string& label, const std::string& cmd,
                              const std::string& args_json = "{}",
                              std::optional<std::string> page_uri = std::nullopt);
  // The same for a raw message text.
  std::optional<Reply> send(const std::string& label, const std::string& text,
                            std::optional<std::string> page_uri = std::nullopt);
  // Hands `request` to the handler of `scheme` (the application's own scheme serves the assets),
  // drains, and returns the answer, waiting up to 10 s for a handler that answers from a thread of
  // its own; nullopt when no handler has that scheme or no answer has come.
  std::optional<SchemeResponse> request(const std::string& scheme, SchemeRequest request);

  // A copy of the window's record, or nullopt.
  std::optional<FakeWindow> window(const std::string& label);

  // While held, windows built take events only once finish_page_load() ends their first load
  // (until then emit_to() keeps them, as for a page still loading).
  void hold_page_loads(bool hold) { hold_loads_ = hold; }
  void finish_page_load(const std::string& label) { page_loaded(label); }
  // The next build_window fails with this text (once).
  void fail_next_build(std::string text);
  // The next restart() fails with this text (once); nothing is counted and the loop goes on.
  void fail_next_restart(std::string text);
  // Answers for the dialogs, used in order; when none is left: no / cancelled.
  void queue_ask_answer(bool yes);
  void queue_folder_answer(std::optional<std::string> path);
  void set_folders(Result<AppFolders> folders) { folders_ = std::move(folders); }

  std::vector<WindowOptions> built();
  std::vector<Emitted> emitted();
  std::vector<AskOptions> asked();
  std::vector<std::string> folder_titles();
  // The status given to exit(), once its task has run.
  using ShellEngine::exit_status;
  int restarts();
  // Whether the event loop would have ended (last window closed, exit(), restart()).
  bool loop_ended();
  FakeCapabilities& fake_capabilities() { return caps_; }

 private:
  struct Record : NativeWindow {
    FakeWindow window;
  };
  static FakeWindow& record(NativeWindow& w) { return static_cast<Record&>(w).window; }

  Status start_impl() override { return {}; }
  bool run_loop_impl() override;
  void quit_loop_impl() override;
  void wake_main_impl() override;
  Result<std::unique_ptr<NativeWindow>> build_window_impl(const WindowOptions& options,
                                                          bool with_interface) override;
  void show_impl(NativeWindow& w) override { record(w).visible = true; }
  void hide_impl(NativeWindow& w) override { record(w).visible = false; }
  void unminimize_impl(NativeWindow& w) override { ++record(w).unminimize_calls; }
  void focus_impl(NativeWindow& w) override { ++record(w).focus_calls; }
  void set_position_impl(NativeWindow& w, Point p) override { record(w).position = p; }
  Point position_impl(NativeWindow& w) override { return record(w).position; }
  bool is_visible_impl(NativeWindow& w) override { return record(w).visible; }
  void close_impl(NativeWindow& w) override { window_destroyed(record(w).options.label); }
  NativeHandles handles_impl(const std::string& label, NativeWindow& w) override;
  void eval_impl(NativeWindow& w, const std::string& script) override {
    record(w).evals.push_back(script);
  }
  void deliver_event_impl(NativeWindow& w, const std::string& event,
                          const std::string& payload) override;
  bool broadcast_impl(std::string event, std::string payload_json) override;
  void ask_impl(const AskOptions& options, NativeWindow* parent,
                std::function<void(bool)> answer) override;
  void pick_folder_impl(const std::string& title, NativeWindow* parent,
                        std::function<void(std::optional<std::string>)> answer) override;

  const FakeLoop loop_;
  FakeCapabilities caps_;
  Result<AppFolders> folders_;

  // Main thread only.
  std::vector<WindowOptions> built_;
  std::vector<AskOptions> asked_;
  std::vector<std::string> folder_titles_;
  std::deque<bool> ask_answers_;
  std::deque<std::optional<std::string>> folder_answers_;
  std::optional<std::string> fail_build_;
  bool hold_loads_ = false;

  std::mutex mu_;  // guards what follows
  std::condition_variable wake_;
  std::vector<Emitted> emitted_;
  int restarts_ = 0;
  std::optional<std::string> fail_restart_;
  bool woken_ = false;  // the main queue has tasks for the loop
  bool loop_ended_ = false;
};

}  // namespace vo::shell
