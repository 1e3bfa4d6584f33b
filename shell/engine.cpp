#include "shell/engine.h"

#include <cstdio>
#include <exception>
#include <future>
#include <utility>

#include "base/text.h"
#include "shell/assets.h"
#include "shell/permissions.h"

namespace vo::shell {

namespace {

// Text from outside (addresses, labels, exception texts) on one diagnostic line.
std::string one_line(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\r') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

Status no_window(const std::string& label) {
  return fail("no window labelled " + label);
}

// An event reaches pages as a name and JSON text handed over as strings: the name must be UTF-8
// text without NUL, the payload one JSON value.
Status check_event(const std::string& event, const std::string& payload) {
  if (event.find('\0') != std::string::npos || !is_valid_utf8(event)) {
    return fail("emit: the event name is not UTF-8 text");
  }
  if (!is_json(payload)) return fail("emit " + event + ": the payload is not JSON");
  return {};
}

}  // namespace

ShellEngine::ShellEngine(ShellConfig config, Runtime runtime)
    : config_(std::move(config)),
      main_thread_(std::this_thread::get_id()),
      dispatcher_(&config_.permissions, config_.app_origin()) {
  if (runtime == Runtime::pools) {
    async_ = std::make_unique<ThreadPool>("asynchronous runtime", config_.async_threads);
    blocking_ = std::make_unique<ThreadPool>("blocking-task pool", config_.blocking_threads);
  }
}

ShellEngine::~ShellEngine() {
  // The backend has shut down already (its hooks are gone by now); this only makes sure.
  stop_main_queue();
  stop_pools();
}

void ShellEngine::stop_pools() {
  // Tasks of each pool post to the other (run_blocking_then): both stop taking tasks and finish
  // their running ones before either goes away.
  if (async_) async_->stop();
  if (blocking_) blocking_->stop();
  async_.reset();
  blocking_.reset();
}

void ShellEngine::shut_down() {
  stop_main_queue();
  stop_pools();
  quiet_ = true;
  while (!windows_.empty()) {
    Window* last = windows_.back().get();
    close_impl(*last->native);
    if (!windows_.empty() && windows_.back().get() == last) windows_.pop_back();
  }
}

// ---- assembly and run ----

Status ShellEngine::register_scheme(std::string scheme, SchemeHandler handler) {
  if (scheme == config_.app_scheme) return fail("scheme " + scheme + " is the shell's own");
  if (started_) return fail("scheme " + scheme + ": the shell is running already");
  if (schemes_.contains(scheme)) return fail("scheme " + scheme + " is registered already");
  schemes_[std::move(scheme)] = std::move(handler);
  return {};
}

void ShellEngine::set_command_handler(CommandHandler handler) {
  dispatcher_.set_handler(std::move(handler));
}

void ShellEngine::set_setup(SetupHook setup) {
  setup_ = std::move(setup);
}

void ShellEngine::set_quit_hook(Task hook) {
  quit_hook_ = std::move(hook);
}

void ShellEngine::end_loop() {
  ending_ = true;
  // Told once, before anything of the end happens: what the application must not take on any
  // more (a start handed over by the single instance) is refused from here on.
  if (Task hook = std::exchange(quit_hook_, nullptr)) {
    try {
      hook();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: the quit hook failed: %s\n", one_line(e.what()).c_str());
    }
  }
  quit_loop_impl();
}

std::vector<std::string> ShellEngine::scheme_names() const {
  std::vector<std::string> names = {config_.app_scheme};
  for (const auto& [name, handler] : schemes_) names.push_back(name);
  return names;
}

int ShellEngine::run() {
  if (!on_main_thread()) {
    std::fprintf(stderr, "shell: run() called off the thread that made the shell\n");
    stop_main_queue();
    return 101;
  }
  if (Status s = start_impl(); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    stop_main_queue();
    return 101;
  }
  started_ = true;
  post_main([this] { run_setup(); });
  // Once the loop has ended, later calls fail instead of waiting for it.
  if (run_loop_impl()) stop_main_queue();
  return setup_failed_ ? 101 : exit_status_.value_or(0);
}

void ShellEngine::run_setup() {
  if (!setup_) return;
  Status s = setup_(*this);
  if (s) return;
  std::fprintf(stderr, "shell: setup failed: %s\n", one_line(s.error()).c_str());
  setup_failed_ = true;
  quiet_ = true;
  end_loop();
}

void ShellEngine::exit(int status) {
  post_main([this, status] {
    // The loop ends only after the tasks in hand, and an exit asked for on another thread may be
    // queued right behind the first: once the loop was told to end, the status stays.
    if (ending_) return;
    exit_status_ = status;
    quiet_ = true;
    end_loop();
  });
}

// ---- the main thread ----

bool ShellEngine::post_main(Task task) {
  {
    std::lock_guard lock(main_mu_);
    if (stopped_) return false;
    main_queue_.push_back(std::move(task));
    if (main_woken_) return true;
    main_woken_ = true;
  }
  wake_main_impl();
  return true;
}

bool ShellEngine::main_queue_empty() const {
  std::lock_guard lock(main_mu_);
  return main_queue_.empty();
}

void ShellEngine::run_main_queue() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(main_mu_);
    batch.swap(main_queue_);
    main_woken_ = false;
  }
  for (Task& t : batch) {
    try {
      t();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: a main-thread task failed: %s\n", one_line(e.what()).c_str());
    } catch (...) {
      std::fprintf(stderr, "shell: a main-thread task failed\n");
    }
    t = nullptr;  // what the task held goes before the next one runs
  }
}

void ShellEngine::stop_main_queue() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(main_mu_);
    stopped_ = true;
    dropped.swap(main_queue_);
  }
  dropped.clear();  // outside the lock: it wakes callers waiting in on_main and answers responders
}

void ShellEngine::finish_on_main(Task task) {
  if (on_main_thread()) {
    task();
  } else {
    post_main(std::move(task));
  }
}

template <class T>
T ShellEngine::on_main(std::function<T()> f, T stopped) {
  if (on_main_thread()) return f();
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  if (!post_main([promise, f = std::move(f)] { promise->set_value(f()); })) return stopped;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return stopped;  // dropped unrun: the loop has ended
  }
}

Status ShellEngine::on_main_status(std::function<Status()> f) {
  return on_main<Status>(std::move(f), fail(shell_stopped_text()));
}

bool ShellEngine::run_async(Task task) {
  return async_ ? async_->post(std::move(task)) : post_main(std::move(task));
}

bool ShellEngine::run_blocking(Task task) {
  return blocking_ ? blocking_->post(std::move(task)) : post_main(std::move(task));
}

// ---- windows ----

ShellEngine::Window* ShellEngine::find(const std::string& label) {
  for (auto& w : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

ShellEngine::NativeWindow* ShellEngine::native_window(const std::string& label) {
  Window* w = find(label);
  return w ? w->native.get() : nullptr;
}

std::string ShellEngine::label_where(const std::function<bool(NativeWindow&)>& matches) {
  for (auto& w : windows_) {
    if (matches(*w->native)) return w->label;
  }
  return "";
}

Status ShellEngine::with_window(const std::string& label, std::function<void(NativeWindow&)> f) {
  return on_main_status([this, &label, &f]() -> Status {
    Window* w = find(label);
    if (!w) return no_window(label);
    f(*w->native);
    return {};
  });
}

template <class T>
Result<T> ShellEngine::read_window(const std::string& label, std::function<T(NativeWindow&)> f) {
  return on_main<Result<T>>(
      [this, &label, &f]() -> Result<T> {
        Window* w = find(label);
        if (!w) return no_window(label).take_error();
        return f(*w->native);
      },
      fail(shell_stopped_text()));
}

Status ShellEngine::build_window(const WindowOptions& options) {
  if (Status s = check_window_options(options); !s) return s;
  return on_main_status([this, &options]() -> Status {
    if (find(options.label)) return fail("a window labelled " + options.label + " exists already");
    const bool with_interface = config_.permissions.has_interface(options.label);
    auto native = build_window_impl(options, with_interface);
    if (!native) return native.take_error();
    auto w = std::make_unique<Window>();
    w->label = options.label;
    w->has_interface = with_interface;
    w->handler = options.on_event;
    w->native = std::move(native).value();
    windows_.push_back(std::move(w));
    return {};
  });
}

Status ShellEngine::show(const std::string& label) {
  return with_window(label, [this](NativeWindow& w) { show_impl(w); });
}

Status ShellEngine::hide(const std::string& label) {
  return with_window(label, [this](NativeWindow& w) { hide_impl(w); });
}

Status ShellEngine::unminimize(const std::string& label) {
  return with_window(label, [this](NativeWindow& w) { unminimize_impl(w); });
}

Status ShellEngine::focus(const std::string& label) {
  return with_window(label, [this](NativeWindow& w) { focus_impl(w); });
}

Status ShellEngine::set_position(const std::string& label, Point position) {
  return with_window(label, [this, position](NativeWindow& w) { set_position_impl(w, position); });
}

Result<Point> ShellEngine::position(const std::string& label) {
  return read_window<Point>(label, [this](NativeWindow& w) { return position_impl(w); });
}

Result<bool> ShellEngine::is_visible(const std::string& label) {
  return read_window<bool>(label, [this](NativeWindow& w) { return is_visible_impl(w); });
}

Status ShellEngine::close(const std::string& label) {
  return with_window(label, [this](NativeWindow& w) { close_impl(w); });
}

void ShellEngine::window_destroyed(std::string label) {
  WindowEventHandler handler;
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if ((*it)->label == label) {
      handler = std::move((*it)->handler);
      windows_.erase(it);
      break;
    }
  }
  if (quiet_) return;
  if (handler) {
    try {
      handler(WindowEvent::destroyed);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: window %s: the destroyed handler failed: %s\n",
                   one_line(label).c_str(), one_line(e.what()).c_str());
    }
  }
  if (windows_.empty()) end_loop();
}

std::vector<std::string> ShellEngine::windows() {
  return on_main<std::vector<std::string>>(
      [this] {
        std::vector<std::string> labels;
        for (const auto& w : windows_) labels.push_back(w->label);
        return labels;
      },
      {});
}

Status ShellEngine::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
  return on_main_status([this, &label, &handler]() -> Status {
    Window* w = find(label);
    if (!w) return no_window(label);
    w->handler = std::move(handler);
    return {};
  });
}

Status ShellEngine::run_with_webview(const std::string& label,
                                     std::function<void(const NativeHandles&)> callback) {
  auto cb = std::make_shared<std::function<void(const NativeHandles&)>>(std::move(callback));
  return on_main_status([this, &label, cb]() -> Status {
    if (!find(label)) return no_window(label);
    post_main([this, label, cb] {
      NativeWindow* w = native_window(label);
      if (!w) return;  // closed meanwhile
      (*cb)(handles_impl(label, *w));
    });
    return {};
  });
}

Result<NativeHandles> ShellEngine::native_handles(const std::string& label) {
  if (!on_main_thread()) return fail("native handles of " + label + ": only on the main thread");
  NativeWindow* w = native_window(label);
  if (!w) return no_window(label).take_error();
  return handles_impl(label, *w);
}

// ---- pages ----

Status ShellEngine::eval(const std::string& label, std::string script) {
  return with_window(label, [this, &script](NativeWindow& w) { eval_impl(w, script); });
}

Status ShellEngine::emit(std::string event, std::string payload_json) {
  if (Status s = check_event(event, payload_json); !s) return s;
  if (!broadcast_impl(std::move(event), std::move(payload_json))) {
    return fail(shell_stopped_text());
  }
  return {};
}

bool ShellEngine::broadcast_impl(std::string event, std::string payload_json) {
  return post_main([this, event = std::move(event), payload = std::move(payload_json)] {
    for (auto& w : windows_) deliver(*w, event, payload);
  });
}

void ShellEngine::deliver(Window& w, const std::string& event, const std::string& payload) {
  if (!w.has_interface) return;
  if (w.native->first_load_ended) {
    deliver_event_impl(*w.native, event, payload);
    return;
  }
  // Its listeners are not there yet: the event waits for the end of the first load.
  if (w.pending.size() >= kMaxPendingEvents) {
    std::fprintf(stderr, "shell: window %s: the event %s was dropped before its page loaded\n",
                 one_line(w.label).c_str(), one_line(w.pending.front().first).c_str());
    w.pending.pop_front();
  }
  w.pending.emplace_back(event, payload);
}

void ShellEngine::page_loaded(const std::string& label) {
  Window* w = find(label);
  if (!w || w->native->first_load_ended) return;
  w->native->first_load_ended = true;
  // In the order sent, and before any later event: this runs on the main thread, as they do.
  std::deque<std::pair<std::string, std::string>> waiting;
  waiting.swap(w->pending);
  for (const auto& [event, payload] : waiting) deliver_event_impl(*w->native, event, payload);
}

Status ShellEngine::emit_to(const std::string& label, std::string event, std::string payload_json) {
  if (Status s = check_event(event, payload_json); !s) return s;
  return on_main_status([this, &label, &event, &payload_json]() -> Status {
    Window* w = find(label);
    if (!w) return no_window(label);
    deliver(*w, event, payload_json);
    return {};
  });
}

void ShellEngine::page_message(PageMessage message, std::function<void(Reply)> reply) {
  // The answer may come from any thread; the page gets it on the main thread.
  auto deliver = [this, reply = std::move(reply)](Reply r) {
    finish_on_main([reply, r = std::move(r)] { reply(r); });
  };
  dispatcher_.dispatch(message, *this, std::move(deliver));
}

bool ShellEngine::scheme_request(const std::string& scheme, SchemeRequest request,
                                 SchemeResponder responder) {
  if (scheme == config_.app_scheme) {
    // Decompressing is work: it happens on the blocking pool.
    run_blocking([this, request = std::move(request), responder] {
      responder.respond(serve_asset(config_.assets, config_.app_host, request));
    });
    return true;
  }
  auto it = schemes_.find(scheme);
  if (it == schemes_.end()) return false;
  try {
    it->second(std::move(request), std::move(responder));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: the %s handler failed: %s\n", one_line(scheme).c_str(),
                 one_line(e.what()).c_str());
  }
  return true;
}

bool ShellEngine::may_navigate(const std::string& label, std::string_view target,
                               bool new_window) const {
  if (!new_window && origin_of(target) == config_.app_origin()) return true;
  std::fprintf(stderr, "shell: window %s: navigation to %s refused\n", one_line(label).c_str(),
               one_line(target).c_str());
  return false;
}

// ---- dialogs ----

void ShellEngine::ask(AskOptions options, std::function<void(bool)> answer) {
  // One answer on every path: a dialog, a parent closed under it, or a task dropped unrun.
  AnswerOnce<bool> once(std::move(answer), false);
  post_main([this, options = std::move(options), once] {
    // A test switch: in test mode VO_TEST_ASK "yes" or "no" answers without showing the
    // question, so that a test can drive what follows it.
    const auto& test_answer = config_.test_ask;
    if (test_answer == "yes" || test_answer == "no") {
      once.answer(*test_answer == "yes");
      return;
    }
    ask_impl(options, native_window(options.parent), [once](bool yes) { once.answer(yes); });
  });
}

void ShellEngine::pick_folder(std::string title, std::string parent,
                              std::function<void(std::optional<std::string>)> answer) {
  AnswerOnce<std::optional<std::string>> once(std::move(answer), std::nullopt);
  post_main([this, title = std::move(title), parent = std::move(parent), once] {
    pick_folder_impl(title, native_window(parent),
                     [once](std::optional<std::string> path) { once.answer(std::move(path)); });
  });
}

}  // namespace vo::shell
