#include "shell/fake/fake_shell.h"

#include <chrono>
#include <condition_variable>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "shell/assets.h"

namespace vo::shell {

FakeShell::FakeShell(ShellConfig config)
    : config_(std::move(config)),
      dispatcher_(&config_.permissions, config_.app_origin()),
      folders_(fail("fake shell: no folders set")) {}

Status FakeShell::register_scheme(std::string scheme, SchemeHandler handler) {
  if (scheme == config_.app_scheme) {
    return fail("scheme " + scheme + " is the shell's own");
  }
  std::lock_guard lock(mu_);
  if (schemes_.contains(scheme)) return fail("scheme " + scheme + " is registered already");
  schemes_[std::move(scheme)] = std::move(handler);
  return {};
}

void FakeShell::set_command_handler(CommandHandler handler) {
  dispatcher_.set_handler(std::move(handler));
}

void FakeShell::set_setup(SetupHook setup) {
  std::lock_guard lock(mu_);
  setup_ = std::move(setup);
}

int FakeShell::run() {
  SetupHook setup;
  {
    std::lock_guard lock(mu_);
    setup = setup_;
  }
  if (setup) {
    Status s = setup(*this);
    if (!s) {
      std::fprintf(stderr, "shell: setup failed: %s\n", s.error().c_str());
      return 101;
    }
  }
  drain();
  std::lock_guard lock(mu_);
  return exit_status_.value_or(0);
}

Status FakeShell::build_window(const WindowOptions& options) {
  if (Status s = check_window_options(options); !s) return s;
  std::lock_guard lock(mu_);
  if (fail_build_) {
    std::string text = std::move(*fail_build_);
    fail_build_.reset();
    return fail(std::move(text));
  }
  if (windows_.contains(options.label)) {
    return fail("a window labelled " + options.label + " exists already");
  }
  FakeWindow w;
  w.options = options;
  w.visible = options.visible;
  w.position = options.position.value_or(Point{});
  windows_[options.label] = std::move(w);
  order_.push_back(options.label);
  built_.push_back(options);
  return {};
}

Status FakeShell::with_window(const std::string& label, const std::function<void(FakeWindow&)>& f) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("no window labelled " + label);
  f(it->second);
  return {};
}

Status FakeShell::show(const std::string& label) {
  return with_window(label, [](FakeWindow& w) { w.visible = true; });
}

Status FakeShell::hide(const std::string& label) {
  return with_window(label, [](FakeWindow& w) { w.visible = false; });
}

Status FakeShell::unminimize(const std::string& label) {
  return with_window(label, [](FakeWindow& w) { ++w.unminimize_calls; });
}

Status FakeShell::focus(const std::string& label) {
  return with_window(label, [](FakeWindow& w) { ++w.focus_calls; });
}

Status FakeShell::set_position(const std::string& label, Point position) {
  return with_window(label, [position](FakeWindow& w) { w.position = position; });
}

Result<Point> FakeShell::position(const std::string& label) {
  Point p;
  if (auto s = with_window(label, [&p](FakeWindow& w) { p = w.position; }); !s) {
    return s.take_error();
  }
  return p;
}

Result<bool> FakeShell::is_visible(const std::string& label) {
  bool v = false;
  if (auto s = with_window(label, [&v](FakeWindow& w) { v = w.visible; }); !s) {
    return s.take_error();
  }
  return v;
}

Status FakeShell::close(const std::string& label) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("no window labelled " + label);
    handler = std::move(it->second.handler);
    windows_.erase(it);
    std::erase(order_, label);
  }
  if (handler) handler(WindowEvent::destroyed);
  std::lock_guard lock(mu_);
  if (windows_.empty()) loop_ended_ = true;
  return {};
}

std::vector<std::string> FakeShell::windows() {
  std::lock_guard lock(mu_);
  return order_;
}

Status FakeShell::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
  return with_window(label, [&handler](FakeWindow& w) { w.handler = std::move(handler); });
}

Status FakeShell::eval(const std::string& label, std::string script) {
  return with_window(label, [&script](FakeWindow& w) { w.evals.push_back(std::move(script)); });
}

Status FakeShell::emit(std::string event, std::string payload_json) {
  if (!is_json(payload_json)) return fail("emit " + event + ": the payload is not JSON");
  std::lock_guard lock(mu_);
  emitted_.push_back({"*", std::move(event), std::move(payload_json)});
  return {};
}

Status FakeShell::emit_to(const std::string& label, std::string event, std::string payload_json) {
  if (!is_json(payload_json)) return fail("emit " + event + ": the payload is not JSON");
  std::lock_guard lock(mu_);
  if (!windows_.contains(label)) return fail("no window labelled " + label);
  emitted_.push_back({label, std::move(event), std::move(payload_json)});
  return {};
}

Status FakeShell::run_with_webview(const std::string& label,
                                   std::function<void(const NativeHandles&)> callback) {
  {
    std::lock_guard lock(mu_);
    if (!windows_.contains(label)) return fail("no window labelled " + label);
  }
  // Fake handles: recognisable, never dereferenced.
  post_main([callback = std::move(callback), label] {
    static int window_tag, webview_tag;
    callback(NativeHandles{label, &window_tag, &webview_tag});
  });
  return {};
}

void FakeShell::ask(AskOptions options, std::function<void(bool)> answer) {
  bool yes = false;
  {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(options));
    if (!ask_answers_.empty()) {
      yes = ask_answers_.front();
      ask_answers_.pop_front();
    }
  }
  post_main([answer = std::move(answer), yes] { answer(yes); });
}

void FakeShell::pick_folder(std::string title, std::string /*parent*/,
                            std::function<void(std::optional<std::string>)> answer) {
  std::optional<std::string> path;
  {
    std::lock_guard lock(mu_);
    folder_titles_.push_back(std::move(title));
    if (!folder_answers_.empty()) {
      path = folder_answers_.front();
      folder_answers_.pop_front();
    }
  }
  post_main([answer = std::move(answer), path] { answer(path); });
}

bool FakeShell::post_main(Task task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  return true;
}

void FakeShell::exit(int status) {
  std::lock_guard lock(mu_);
  if (!exit_status_) exit_status_ = status;
  loop_ended_ = true;
}

Status FakeShell::restart() {
  std::lock_guard lock(mu_);
  ++restarts_;
  loop_ended_ = true;
  return {};
}

void FakeShell::drain() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

std::optional<Reply> FakeShell::invoke(const std::string& label, const std::string& cmd,
                                       const std::string& args_json,
                                       std::optional<std::string> page_uri) {
  // Built the way the page interface builds it; args_json is spliced as JSON, so it must be JSON.
  std::string cmd_json = nlohmann::json(cmd).dump();
  return send(label, "{\"cmd\":" + cmd_json + ",\"args\":" + args_json + "}", std::move(page_uri));
}

std::optional<Reply> FakeShell::send(const std::string& label, const std::string& text,
                                     std::optional<std::string> page_uri) {
  if (!page_uri) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    page_uri = it == windows_.end() ? "" : it->second.options.url;
  }
  auto reply = std::make_shared<std::optional<Reply>>();
  dispatcher_.dispatch({label, *page_uri, text}, *this,
                       [reply](Reply r) { *reply = std::move(r); });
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
  if (scheme == config_.app_scheme) {
    responder.respond(serve_asset(config_.assets, config_.app_host, req));
  } else {
    SchemeHandler handler;
    {
      std::lock_guard lock(mu_);
      auto it = schemes_.find(scheme);
      if (it != schemes_.end()) handler = it->second;
    }
    if (!handler) return std::nullopt;
    handler(std::move(req), std::move(responder));
    drain();
  }
  std::unique_lock lock(answer->mu);
  answer->cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer->response.has_value(); });
  return answer->response;
}

std::optional<FakeShell::FakeWindow> FakeShell::window(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void FakeShell::fail_next_build(std::string text) {
  std::lock_guard lock(mu_);
  fail_build_ = std::move(text);
}

void FakeShell::queue_ask_answer(bool yes) {
  std::lock_guard lock(mu_);
  ask_answers_.push_back(yes);
}

void FakeShell::queue_folder_answer(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  folder_answers_.push_back(std::move(path));
}

std::vector<WindowOptions> FakeShell::built() {
  std::lock_guard lock(mu_);
  return built_;
}

std::vector<FakeShell::Emitted> FakeShell::emitted() {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::vector<AskOptions> FakeShell::asked() {
  std::lock_guard lock(mu_);
  return asked_;
}

std::vector<std::string> FakeShell::folder_titles() {
  std::lock_guard lock(mu_);
  return folder_titles_;
}

std::optional<int> FakeShell::exit_status() {
  std::lock_guard lock(mu_);
  return exit_status_;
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
