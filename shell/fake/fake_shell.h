// FakeShell: the shell in memory, for headless tests of the code built on it.
//
// Synchronous and deterministic: there is no event loop and no thread. post_main, run_async and
// run_blocking append to one queue, and drain() runs that queue in order until it is empty
// (tasks that queue more tasks included). Pages are simulated: invoke() sends a command as a page
// of a window would, through the same permission check and dispatch as the real shell, drains,
// and returns the reply. Window operations change in-memory records; everything the code under
// test does is recorded (windows built, scripts evaluated, events emitted, dialogs asked).
//
// Calls may come from any thread (a mutex guards the records); handlers run on the thread that
// drains. Records are read by the test after the calls it waits for.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/dispatch.h"
#include "shell/fake/fake_capabilities.h"
#include "shell/shell.h"

namespace vo::shell {

class FakeShell : public Shell {
 public:
  struct FakeWindow {
    WindowOptions options;  // as built
    bool visible = false;
    Point position;
    int focus_calls = 0;
    int unminimize_calls = 0;
    std::vector<std::string> evals;
    WindowEventHandler handler;
  };
  struct Emitted {
    std::string target;  // window label; "*" for emit() to every page
    std::string event;
    std::string payload;
  };

  explicit FakeShell(ShellConfig config = {});

  // ---- Shell ----
  Status register_scheme(std::string scheme, SchemeHandler handler) override;
  void set_command_handler(CommandHandler handler) override;
  void set_setup(SetupHook setup) override;
  // Runs the setup step, then drain(). Returns 101 when setup failed (line on stderr), the exit
  // status when exit() was called, else 0.
  int run() override;
  Status build_window(const WindowOptions& options) override;
  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status focus(const std::string& label) override;
  Status set_position(const std::string& label, Point position) override;
  Result<Point> position(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Status close(const std::string& label) override;
  std::vector<std::string> windows() override;
  Status set_window_event_handler(const std::string& label, WindowEventHandler handler) override;
  Status eval(const std::string& label, std::string script) override;
  Status emit(std::string event, std::string payload_json) override;
  Status emit_to(const std::string& label, std::string event, std::string payload_json) override;
  Status run_with_webview(const std::string& label,
                          std::function<void(const NativeHandles&)> callback) override;
  Capabilities& capabilities() override { return caps_; }
  void ask(AskOptions options, std::function<void(bool)> answer) override;
  void pick_folder(std::string title, std::string parent,
                   std::function<void(std::optional<std::string>)> answer) override;
  bool post_main(Task task) override;
  bool run_async(Task task) override { return post_main(std::move(task)); }
  bool run_blocking(Task task) override { return post_main(std::move(task)); }
  bool on_main_thread() const override { return true; }
  const ShellConfig& config() const override { return config_; }
  Result<AppFolders> folders() const override { return folders_; }
  void exit(int status) override;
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
  // its own; nullopt when none has come.
  std::optional<SchemeResponse> request(const std::string& scheme, SchemeRequest request);

  // A copy of the window's record, or nullopt.
  std::optional<FakeWindow> window(const std::string& label);

  // The next build_window fails with this text (once).
  void fail_next_build(std::string text);
  // Answers for the dialogs, used in order; when none is left: no / cancelled.
  void queue_ask_answer(bool yes);
  void queue_folder_answer(std::optional<std::string> path);
  void set_folders(Result<AppFolders> folders) { folders_ = std::move(folders); }

  std::vector<WindowOptions> built();
  std::vector<Emitted> emitted();
  std::vector<AskOptions> asked();
  std::vector<std::string> folder_titles();
  std::optional<int> exit_status();
  int restarts();
  // Whether the event loop would have ended (last window closed, or exit()).
  bool loop_ended();
  FakeCapabilities& fake_capabilities() { return caps_; }

 private:
  Status with_window(const std::string& label, const std::function<void(FakeWindow&)>& f);

  const ShellConfig config_;
  Dispatcher dispatcher_;
  FakeCapabilities caps_;
  Result<AppFolders> folders_;

  std::mutex mu_;  // guards everything below
  std::deque<Task> queue_;
  std::map<std::string, SchemeHandler> schemes_;
  SetupHook setup_;
  std::vector<std::string> order_;  // labels in build order
  std::map<std::string, FakeWindow> windows_;
  std::vector<WindowOptions> built_;
  std::vector<Emitted> emitted_;
  std::vector<AskOptions> asked_;
  std::vector<std::string> folder_titles_;
  std::deque<bool> ask_answers_;
  std::deque<std::optional<std::string>> folder_answers_;
  std::optional<std::string> fail_build_;
  std::optional<int> exit_status_;
  int restarts_ = 0;
  bool loop_ended_ = false;
};

}  // namespace vo::shell
