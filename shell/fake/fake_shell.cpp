/*
 * Keeps the shell in memory: the engine calls the hooks here, windows become records, and events,
 * dialogs and restarts are noted for the test to read back. In drained mode the test empties the
 * main queue itself with drain(); in threaded mode run_loop_impl sleeps on wake_ until
 * wake_main_impl reports work or something ends the loop. mu_ guards what other threads may touch:
 * emitted events, restart state and the two loop flags. The window and dialog records have no lock
 * and rely on the main thread.
 */
#include "shell/fake/fake_shell.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace vo::shell {

// folders_ starts as a failure, so code that needs the folders fails until the test calls
// set_folders.
FakeShell::FakeShell(ShellConfig config, FakeLoop loop)
    : ShellEngine(std::move(config),
                  loop == FakeLoop::threaded ? Runtime::pools : Runtime::main_queue),
      loop_(loop),
      folders_(fail("fake shell: no folders set")) {}

// Shutting down has to start here: in the base destructor the overrides and members of this class
// would already be gone.
FakeShell::~FakeShell() {
  shut_down();
}

// ---- the loop ----

bool FakeShell::run_loop_impl() {
  if (loop_ == FakeLoop::drained) {
    drain();
    // False means the queue ran dry while the loop is still open, so the shell can go on.
    return loop_ended();
  }
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The flags carry the wake, so one that comes before the wait is not lost, and several wakes
      // merge into one pass.
      wake_.wait(lock, [this] { return woken_ || loop_ended_; });
      if (loop_ended_) return true;
      // Cleared before the queue runs: a task posted during the pass sets it again and gets
      // another pass.
      woken_ = false;
    }
    // Runs without mu_, because tasks may call restart() or emit events, which lock it themselves.
    run_main_queue();
  }
}

void FakeShell::quit_loop_impl() {
  std::lock_guard lock(mu_);
  loop_ended_ = true;
  wake_.notify_all();
}

void FakeShell::wake_main_impl() {
  std::lock_guard lock(mu_);
  woken_ = true;
  wake_.notify_all();
}

void FakeShell::drain() {
  while (!main_queue_empty()) run_main_queue();
}

void FakeShell::fail_next_restart(std::string text) {
  std::lock_guard lock(mu_);
  fail_restart_ = std::move(text);
}

Status FakeShell::restart() {
  std::lock_guard lock(mu_);
  if (fail_restart_) {
    std::string text = std::move(*fail_restart_);
    // A moved-from optional still holds a value; without the reset the next restart would fail
    // too.
    fail_restart_.reset();
    return fail(std::move(text));
  }
  ++restarts_;
  loop_ended_ = true;
  wake_.notify_all();
  return {};
}

// ---- windows ----

Result<std::unique_ptr<ShellEngine::NativeWindow>> FakeShell::build_window_impl(
    const WindowOptions& options, bool) {
  if (fail_build_) {
    std::string text = std::move(*fail_build_);
    fail_build_.reset();
    return fail(std::move(text));
  }
  auto w = std::make_unique<Record>();
  // Read once, at build time: a later hold_page_loads does not change windows that already exist.
  w->first_load_ended = !hold_loads_;
  w->window.options = options;
  w->window.visible = options.visible;
  w->window.position = options.position.value_or(Point{});
  // Comes after the failure check, so a build that failed is missing from built().
  built_.push_back(options);
  return std::unique_ptr<NativeWindow>(std::move(w));
}

NativeHandles FakeShell::handles_impl(const std::string& label, NativeWindow&) {
  // Recognisable, never dereferenced.
  static int window_tag, webview_tag;
  // The tags are static, so all windows share the same two addresses and the label alone tells
  // their handles apart.
  return NativeHandles{label, &window_tag, &webview_tag};
}

// ---- pages ----

void FakeShell::deliver_event_impl(NativeWindow& w, const std::string& event,
                                   const std::string& payload) {
  std::lock_guard lock(mu_);
  emitted_.push_back({record(w).options.label, event, payload});
}

bool FakeShell::broadcast_impl(std::string event, std::string payload_json) {
  std::lock_guard lock(mu_);
  emitted_.push_back({"*", std::move(event), std::move(payload_json)});
  return true;
}

std::optional<Reply> FakeShell::invoke(const std::string& label, const std::string& cmd,
                                       const std::string& args_json,
                                       std::optional<std::string> page_uri) {
  // Built the way the page interface builds it; args_json is spliced as JSON, so it must be JSON.
  std::string cmd_json = nlohmann::json(cmd).dump();
  // cmd is escaped, args_json is not: invoke("main", "ping") sends {"cmd":"ping","args":{}}.
  return send(label, "{\"cmd\":" + cmd_json + ",\"args\":" + args_json + "}", std::move(page_uri));
}

std::optional<Reply> FakeShell::send(const std::string& label, const std::string& text,
                                     std::optional<std::string> page_uri) {
  if (!page_uri) {
    NativeWindow* w = native_window(label);
    page_uri = w ? record(*w).options.url : "";
  }
  // Shared with the callback, so a reply that comes after send() has returned still has a place to
  // go.
  auto reply = std::make_shared<std::optional<Reply>>();
  page_message({label, *page_uri, text}, [reply](Reply r) { *reply = std::move(r); });
  drain();
  return *reply;
}

std::optional<SchemeResponse> FakeShell::request(const std::string& scheme, SchemeRequest req) {
  // A handler may answer from a thread of its own: the answer is handed over under a lock.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<SchemeResponse> response;
  };
  auto answer = std::make_shared<Answer>();
  SchemeResponder responder([answer](SchemeResponse r) {
    std::lock_guard lock(answer->mu);
    answer->response = std::move(r);
    answer->cv.notify_all();
  });
  if (!scheme_request(scheme, std::move(req), std::move(responder))) return std::nullopt;
  drain();
  std::unique_lock lock(answer->mu);
  // The condition is tested before sleeping, so an answer given during drain() returns at once.
  // After a timeout the result is empty, and a late answer still finds its Answer alive.
  answer->cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer->response.has_value(); });
  return answer->response;
}

// ---- dialogs ----

void FakeShell::ask_impl(const AskOptions& options, NativeWindow*,
                         std::function<void(bool)> answer) {
  asked_.push_back(options);
  bool yes = false;
  if (!ask_answers_.empty()) {
    yes = ask_answers_.front();
    ask_answers_.pop_front();
  }
  // Posted, not called, so the asking code returns before its answer runs. With one yes queued,
  // two questions get yes, then no.
  post_main([answer = std::move(answer), yes] { answer(yes); });
}

void FakeShell::pick_folder_impl(const std::string& title, NativeWindow*,
                                 std::function<void(std::optional<std::string>)> answer) {
  folder_titles_.push_back(title);
  std::optional<std::string> path;
  if (!folder_answers_.empty()) {
    // A queued nullopt and an empty queue look the same to the caller: cancelled.
    path = folder_answers_.front();
    folder_answers_.pop_front();
  }
  post_main([answer = std::move(answer), path] { answer(path); });
}

// ---- records ----

std::optional<FakeShell::FakeWindow> FakeShell::window(const std::string& label) {
  NativeWindow* w = native_window(label);
  if (!w) return std::nullopt;
  return record(*w);
}

void FakeShell::fail_next_build(std::string text) {
  fail_build_ = std::move(text);
}

void FakeShell::queue_ask_answer(bool yes) {
  ask_answers_.push_back(yes);
}

void FakeShell::queue_folder_answer(std::optional<std::string> path) {
  folder_answers_.push_back(std::move(path));
}

std::vector<WindowOptions> FakeShell::built() {
  return built_;
}

std::vector<FakeShell::Emitted> FakeShell::emitted() {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::vector<AskOptions> FakeShell::asked() {
  return asked_;
}

std::vector<std::string> FakeShell::folder_titles() {
  return folder_titles_;
}

int FakeShell::restarts() {
  std::lock_guard lock(mu_);
  return restarts_;
}

bool FakeShell::loop_ended() {
  std::lock_guard lock(mu_);
  return loop_ended_;
}

}  // namespace vo::shell
