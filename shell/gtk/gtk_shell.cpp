// The shell on GTK 3 + WebKitGTK 4.1 (see shell/shell.h for the contract).
//
// One WebKitWebContext serves every window; each window has its own user content manager, so
// scripts and the command channel are per window. Windows with a grant get the page interface
// and a message handler with reply on the channel "vo"; others get neither. Work for the main
// thread goes through one queue drained by an idle source, in the order posted.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "shell/dispatch.h"
#include "shell/gtk/gtk_capabilities.h"
#include "shell/page_interface.h"
#include "shell/shell.h"
#include "shell/thread_pool.h"

namespace vo::shell {

namespace {

using nlohmann::json;

// The path of the running executable (links resolved), or "" when it cannot be read.
std::string executable_at_start() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// Text from outside (addresses, labels) on one diagnostic line.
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

std::string json_text(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellConfig config);
  ~GtkShell() override;

  Status register_scheme(std::string scheme, SchemeHandler handler) override;
  void set_command_handler(CommandHandler handler) override {
    dispatcher_.set_handler(std::move(handler));
  }
  void set_setup(SetupHook setup) override { setup_ = std::move(setup); }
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
  bool run_async(Task task) override { return async_->post(std::move(task)); }
  bool run_blocking(Task task) override { return blocking_->post(std::move(task)); }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  const ShellConfig& config() const override { return config_; }
  Result<AppFolders> folders() const override { return app_folders_of_process(config_.bundle_id); }
  void exit(int status) override;
  Status restart() override;

 private:
  struct Win {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool has_interface = false;
    WindowEventHandler handler;
  };
  // What a signal handler needs to find its shell and window again.
  struct WinRef {
    GtkShell* shell;
    std::string label;
  };
  struct SchemeRef {
    GtkShell* shell;
    std::string scheme;
  };

  // Runs `f` on the main thread and returns its result; `stopped` when the shell has stopped.
  template <class T>
  T on_main(std::function<T()> f, T stopped);
  Status on_main_status(std::function<Status()> f) {
    return on_main<Status>(std::move(f), fail(shell_stopped_text()));
  }
  Win* find(const std::string& label);
  static Status no_window(const std::string& label) { return fail("no window labelled " + label); }
  Status build_on_main(const WindowOptions& options);
  void deliver_event(Win& w, const std::string& event, const std::string& payload);
  void run_main_queue();
  void quit_loop();

  static gboolean on_main_queue(gpointer self);
  static void on_window_destroy(GtkWidget* widget, gpointer ref);
  static gboolean on_message(WebKitUserContentManager* ucm, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer ref);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer ref);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer ref);
  static void finish_scheme(WebKitURISchemeRequest* request, const SchemeResponse& response);

  const ShellConfig config_;
  // The executable's path as it was at start. A self-update renames a new file over it; from then
  // on /proc/self/exe names the old, deleted file, and only this path starts the new one.
  const std::string executable_;
  const std::string app_origin_;
  const std::thread::id main_thread_;
  Dispatcher dispatcher_;
  GtkCapabilities caps_;
  SetupHook setup_;
  std::map<std::string, SchemeHandler> schemes_;  // fixed once run() starts
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<std::unique_ptr<Win>> wins_;  // main thread only; in build order
  int exit_status_ = 0;
  bool quiet_ = false;  // windows go without destroyed events (exit, shutdown)

  std::mutex main_mu_;  // guards the main queue and stopped_
  std::deque<Task> main_queue_;
  bool main_scheduled_ = false;
  bool stopped_ = false;

  // Last, so that they stop first: their tasks may still post to the main queue.
  std::unique_ptr<ThreadPool> async_;
  std::unique_ptr<ThreadPool> blocking_;
};

GtkShell::GtkShell(ShellConfig config)
    : config_(std::move(config)),
      executable_(executable_at_start()),
      app_origin_(config_.app_origin()),
      main_thread_(std::this_thread::get_id()),
      dispatcher_(&config_.permissions, app_origin_),
      async_(std::make_unique<ThreadPool>("asynchronous runtime", config_.async_threads)),
      blocking_(std::make_unique<ThreadPool>("blocking-task pool", config_.blocking_threads)) {}

GtkShell::~GtkShell() {
  {
    std::lock_guard lock(main_mu_);
    stopped_ = true;
  }
  async_.reset();
  blocking_.reset();
  std::deque<Task> dropped;
  {
    std::lock_guard lock(main_mu_);
    dropped.swap(main_queue_);
  }
  dropped.clear();
  quiet_ = true;
  while (!wins_.empty()) gtk_widget_destroy(wins_.back()->window);
  if (loop_) g_main_loop_unref(loop_);
}

Status GtkShell::register_scheme(std::string scheme, SchemeHandler handler) {
  if (scheme == config_.app_scheme) return fail("scheme " + scheme + " is the shell's own");
  if (context_) return fail("scheme " + scheme + ": the shell is running already");
  if (schemes_.contains(scheme)) return fail("scheme " + scheme + " is registered already");
  schemes_[std::move(scheme)] = std::move(handler);
  return {};
}

int GtkShell::run() {
  // However run() ends, the shell has stopped: later calls fail instead of waiting for a loop.
  struct StopOnReturn {
    GtkShell* self;
    ~StopOnReturn() {
      std::deque<Task> dropped;
      {
        std::lock_guard lock(self->main_mu_);
        self->stopped_ = true;
        dropped.swap(self->main_queue_);
      }
      dropped.clear();  // wakes callers waiting in on_main
    }
  } stop_on_return{this};
  if (!on_main_thread()) {
    std::fprintf(stderr, "shell: run() called off the thread that made the shell\n");
    return 101;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running the launcher: cannot open the display\n");
    return 101;
  }
  context_ = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  std::vector<std::string> all = {config_.app_scheme};
  for (const auto& [name, handler] : schemes_) all.push_back(name);
  for (const std::string& name : all) {
    auto* ref = new SchemeRef{this, name};
    webkit_web_context_register_uri_scheme(context_, name.c_str(), &GtkShell::on_scheme_request,
                                           ref,
                                           [](gpointer p) { delete static_cast<SchemeRef*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }

  loop_ = g_main_loop_new(nullptr, FALSE);
  post_main([this] {
    if (!setup_) return;
    Status s = setup_(*this);
    if (!s) {
      std::fprintf(stderr, "shell: setup failed: %s\n", one_line(s.error()).c_str());
      exit_status_ = 101;
      quiet_ = true;
      quit_loop();
    }
  });
  g_main_loop_run(loop_);
  return exit_status_;
}

void GtkShell::quit_loop() {
  if (loop_) g_main_loop_quit(loop_);
}

bool GtkShell::post_main(Task task) {
  std::lock_guard lock(main_mu_);
  if (stopped_) return false;
  main_queue_.push_back(std::move(task));
  if (!main_scheduled_) {
    main_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::on_main_queue, this, nullptr);
  }
  return true;
}

gboolean GtkShell::on_main_queue(gpointer self) {
  static_cast<GtkShell*>(self)->run_main_queue();
  return G_SOURCE_REMOVE;
}

void GtkShell::run_main_queue() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(main_mu_);
    batch.swap(main_queue_);
    main_scheduled_ = false;
  }
  for (Task& t : batch) {
    try {
      t();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: a main-thread task failed: %s\n", one_line(e.what()).c_str());
    } catch (...) {
      std::fprintf(stderr, "shell: a main-thread task failed\n");
    }
    t = nullptr;
  }
}

template <class T>
T GtkShell::on_main(std::function<T()> f, T stopped) {
  if (on_main_thread()) return f();
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  if (!post_main([promise, f = std::move(f)] { promise->set_value(f()); })) return stopped;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return stopped;  // the task was dropped unrun: the loop has ended
  }
}

GtkShell::Win* GtkShell::find(const std::string& label) {
  for (auto& w : wins_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

Status GtkShell::build_window(const WindowOptions& options) {
  if (Status s = check_window_options(options); !s) return s;
  return on_main_status([this, options] { return build_on_main(options); });
}

Status GtkShell::build_on_main(const WindowOptions& o) {
  if (!context_) return fail("window " + o.label + ": the shell is not running");
  if (find(o.label)) return fail("a window labelled " + o.label + " exists already");

  auto win = std::make_unique<Win>();
  win->label = o.label;
  win->has_interface = config_.permissions.has_interface(o.label);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto add_script = [ucm](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  };
  if (win->has_interface) {
    add_script(std::string(page_interface_script()));
    const std::string channel(kMessageChannel);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            ucm, channel.c_str(), nullptr)) {
      g_object_unref(ucm);
      return fail("window " + o.label + ": the command channel cannot be registered");
    }
    g_signal_connect_data(
        ucm, ("script-message-with-reply-received::" + channel).c_str(),
        G_CALLBACK(&GtkShell::on_message), new WinRef{this, o.label},
        [](gpointer p, GClosure*) { delete static_cast<WinRef*>(p); }, GConnectFlags(0));
  }
  for (const std::string& s : o.init_scripts) add_script(s);

  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);  // the view holds it
  if (win->has_interface) {
    g_signal_connect_data(
        win->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy),
        new WinRef{this, o.label}, [](gpointer p, GClosure*) { delete static_cast<WinRef*>(p); },
        GConnectFlags(0));
  }

  win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(win->window);
  gtk_window_set_title(gw, o.title.c_str());
  if (config_.icon && config_.icon->width > 0 && config_.icon->height > 0 &&
      config_.icon->rgba.size() == std::size_t(config_.icon->width) * config_.icon->height * 4) {
    GBytes* bytes = g_bytes_new(config_.icon->rgba.data(), config_.icon->rgba.size());
    GdkPixbuf* pix =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config_.icon->width,
                                  config_.icon->height, config_.icon->width * 4);
    gtk_window_set_icon(gw, pix);
    g_object_unref(pix);
    g_bytes_unref(bytes);
  }
  const int width = static_cast<int>(o.inner_size.width);
  const int height = static_cast<int>(o.inner_size.height);
  if (o.resizable) {
    gtk_window_set_default_size(gw, width, height);
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(win->view), width, height);
    gtk_window_set_resizable(gw, FALSE);
  }
  if (o.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(o.min_inner_size->width);
    geometry.min_height = static_cast<int>(o.min_inner_size->height);
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (width < geometry.min_width || height < geometry.min_height) {
      gtk_window_set_default_size(gw, std::max(width, geometry.min_width),
                                  std::max(height, geometry.min_height));
    }
  }
  if (o.position) {
    gtk_window_move(gw, o.position->x, o.position->y);
  } else if (o.centered) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  if (!o.focused) gtk_window_set_focus_on_map(gw, FALSE);
  gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(win->view));
  gtk_widget_show(GTK_WIDGET(win->view));
  g_signal_connect_data(
      win->window, "destroy", G_CALLBACK(&GtkShell::on_window_destroy), new WinRef{this, o.label},
      [](gpointer p, GClosure*) { delete static_cast<WinRef*>(p); }, GConnectFlags(0));

  Win* w = win.get();
  wins_.push_back(std::move(win));
  webkit_web_view_load_uri(w->view, o.url.c_str());
  if (o.visible) {
    gtk_widget_show(w->window);
    if (o.focused) {
      gtk_window_present(gw);
      gtk_widget_grab_focus(GTK_WIDGET(w->view));
    }
  }
  return {};
}

void GtkShell::on_window_destroy(GtkWidget*, gpointer p) {
  auto* ref = static_cast<WinRef*>(p);
  GtkShell* self = ref->shell;
  WindowEventHandler handler;
  for (auto it = self->wins_.begin(); it != self->wins_.end(); ++it) {
    if ((*it)->label == ref->label) {
      handler = std::move((*it)->handler);
      self->wins_.erase(it);
      break;
    }
  }
  if (self->quiet_) return;
  if (handler) {
    try {
      handler(WindowEvent::destroyed);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: window %s: the destroyed handler failed: %s\n",
                   one_line(ref->label).c_str(), one_line(e.what()).c_str());
    }
  }
  if (self->wins_.empty()) self->quit_loop();
}

Status GtkShell::show(const std::string& label) {
  return on_main_status([this, label]() -> Status {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_show(w->window);
    return {};
  });
}

Status GtkShell::hide(const std::string& label) {
  return on_main_status([this, label]() -> Status {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_hide(w->window);
    return {};
  });
}

Status GtkShell::unminimize(const std::string& label) {
  return on_main_status([this, label]() -> Status {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  });
}

Status GtkShell::focus(const std::string& label) {
  return on_main_status([this, label]() -> Status {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), TRUE);
    gtk_window_present(GTK_WINDOW(w->window));
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
  });
}

Status GtkShell::set_position(const std::string& label, Point p) {
  return on_main_status([this, label, p]() -> Status {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_window_move(GTK_WINDOW(w->window), p.x, p.y);
    return {};
  });
}

Result<Point> GtkShell::position(const std::string& label) {
  return on_main<Result<Point>>(
      [this, label]() -> Result<Point> {
        Win* w = find(label);
        if (!w) return no_window(label).take_error();
        Point p;
        gtk_window_get_position(GTK_WINDOW(w->window), &p.x, &p.y);
        return p;
      },
      fail(shell_stopped_text()));
}

Result<bool> GtkShell::is_visible(const std::string& label) {
  return on_main<Result<bool>>(
      [this, label]() -> Result<bool> {
        Win* w = find(label);
        if (!w) return no_window(label).take_error();
        return gtk_widget_get_visible(w->window) != FALSE;
      },
      fail(shell_stopped_text()));
}

Status GtkShell::close(const std::string& label) {
  return on_main_status([this, label]() -> Status {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_destroy(w->window);  // on_window_destroy does the rest
    return {};
  });
}

std::vector<std::string> GtkShell::windows() {
  return on_main<std::vector<std::string>>(
      [this] {
        std::vector<std::string> labels;
        for (const auto& w : wins_) labels.push_back(w->label);
        return labels;
      },
      {});
}

Status GtkShell::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
  auto shared = std::make_shared<WindowEventHandler>(std::move(handler));
  return on_main_status([this, label, shared]() -> Status {
    Win* w = find(label);
    if (!w) return no_window(label);
    w->handler = std::move(*shared);
    return {};
  });
}

Status GtkShell::eval(const std::string& label, std::string script) {
  auto shared = std::make_shared<std::string>(std::move(script));
  return on_main_status([this, label, shared]() -> Status {
    Win* w = find(label);
    if (!w) return no_window(label);
    webkit_web_view_evaluate_javascript(w->view, shared->data(),
                                        static_cast<gssize>(shared->size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

void GtkShell::deliver_event(Win& w, const std::string& event, const std::string& payload) {
  if (!w.has_interface) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  static const std::string body =
      "if (window.__VO__) window.__VO__." + std::string(kEventHook) + "(event, payload);";
  webkit_web_view_call_async_javascript_function(w.view, body.c_str(), -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

namespace {

Status check_event(const std::string& event, const std::string& payload) {
  if (event.find('\0') != std::string::npos || !g_utf8_validate(event.data(), -1, nullptr)) {
    return fail("emit: the event name is not UTF-8 text");
  }
  if (!is_json(payload)) return fail("emit " + event + ": the payload is not JSON");
  return {};
}

}  // namespace

Status GtkShell::emit(std::string event, std::string payload_json) {
  if (auto s = check_event(event, payload_json); !s) return s;
  auto e = std::make_shared<std::pair<std::string, std::string>>(std::move(event),
                                                                 std::move(payload_json));
  if (!post_main([this, e] {
        for (auto& w : wins_) deliver_event(*w, e->first, e->second);
      })) {
    return fail(shell_stopped_text());
  }
  return {};
}

Status GtkShell::emit_to(const std::string& label, std::string event, std::string payload_json) {
  if (auto s = check_event(event, payload_json); !s) return s;
  auto e = std::make_shared<std::pair<std::string, std::string>>(std::move(event),
                                                                 std::move(payload_json));
  return on_main_status([this, label, e]() -> Status {
    Win* w = find(label);
    if (!w) return no_window(label);
    deliver_event(*w, e->first, e->second);
    return {};
  });
}

Status GtkShell::run_with_webview(const std::string& label,
                                  std::function<void(const NativeHandles&)> callback) {
  auto cb = std::make_shared<std::function<void(const NativeHandles&)>>(std::move(callback));
  return on_main_status([this, label, cb]() -> Status {
    if (!find(label)) return no_window(label);
    post_main([this, label, cb] {
      Win* w = find(label);
      if (!w) return;  // closed meanwhile
      (*cb)(NativeHandles{label, w->window, w->view});
    });
    return {};
  });
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer p) {
  auto* ref = static_cast<WinRef*>(p);
  GtkShell* self = ref->shell;
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  Win* w = self->find(ref->label);
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;

  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  auto sink = [self, js, reply](Reply r) {
    auto finish = [js, reply, r = std::move(r)] {
      std::string envelope = r.ok ? "{\"ok\":true,\"value\":" + r.body + "}"
                                  : "{\"ok\":false,\"error\":" + json_text(r.body) + "}";
      // Handed over as text and parsed by the page: a JSON value passed through WebKit's value
      // conversion does not keep the order of its keys.
      JSCValue* v = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (self->on_main_thread()) {
      finish();
    } else {
      self->post_main(std::move(finish));
    }
  };
  self->dispatcher_.dispatch({ref->label, uri ? uri : "", std::move(text)}, *self, sink);
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer p) {
  auto* ref = static_cast<WinRef*>(p);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      origin_of(target) != ref->shell->app_origin_) {
    std::fprintf(stderr, "shell: window %s: navigation to %s refused\n",
                 one_line(ref->label).c_str(), one_line(target).c_str());
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
  auto* ref = static_cast<SchemeRef*>(p);
  GtkShell* self = ref->shell;
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<Header>*>(out)->emplace_back(name, value);
        },
        &req.headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[65536];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    for (const auto& w : self->wins_) {
      if (w->view == view) req.window = w->label;
    }
  }

  g_object_ref(request);
  SchemeResponder responder([self, request](SchemeResponse response) {
    auto shared = std::make_shared<SchemeResponse>(std::move(response));
    auto finish = [request, shared] {
      finish_scheme(request, *shared);
      g_object_unref(request);
    };
    if (self->on_main_thread()) {
      finish();
    } else {
      self->post_main(std::move(finish));
    }
  });

  if (ref->scheme == self->config_.app_scheme) {
    // Decompressing is work: it happens on the blocking pool, the answer on the main thread.
    self->run_blocking([self, req = std::move(req), responder] {
      responder.respond(serve_asset(self->config_.assets, self->config_.app_host, req));
    });
    return;
  }
  auto it = self->schemes_.find(ref->scheme);
  if (it == self->schemes_.end()) return;  // the responder answers 500 as it goes
  try {
    it->second(std::move(req), responder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: the %s handler failed: %s\n", one_line(ref->scheme).c_str(),
                 one_line(e.what()).c_str());
  }
}

void GtkShell::finish_scheme(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  const char* reason = r.reason.empty() ? soup_status_get_phrase(r.status) : r.reason.c_str();
  webkit_uri_scheme_response_set_status(response, r.status, reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (const std::string* type = find_header(r.headers, "Content-Type")) {
    webkit_uri_scheme_response_set_content_type(response, type->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// A dialog's answer, given once: on the user's response, or when the dialog goes without one.
template <class A>
struct DialogAnswer {
  std::function<void(A)> answer;
  A fallback;
  void give(A a) {
    if (!answer) return;
    auto f = std::move(answer);
    answer = nullptr;
    f(std::move(a));
  }
  ~DialogAnswer() { give(fallback); }
};

void GtkShell::ask(AskOptions options, std::function<void(bool)> answer) {
  auto shared = std::make_shared<std::pair<AskOptions, std::function<void(bool)>>>(
      std::move(options), std::move(answer));
  bool posted = post_main([this, shared] {
    Win* parent = find(shared->first.parent);
    GtkWidget* dialog = gtk_message_dialog_new(
        parent ? GTK_WINDOW(parent->window) : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_WARNING,
        GTK_BUTTONS_YES_NO, "%s", shared->first.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), shared->first.title.c_str());
    auto* state = new DialogAnswer<bool>{std::move(shared->second), false};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
          static_cast<DialogAnswer<bool>*>(p)->give(response == GTK_RESPONSE_YES);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        state, [](gpointer p, GClosure*) { delete static_cast<DialogAnswer<bool>*>(p); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  });
  if (!posted) shared->second(false);
}

void GtkShell::pick_folder(std::string title, std::string parent,
                           std::function<void(std::optional<std::string>)> answer) {
  struct Ask {
    std::string title, parent;
    std::function<void(std::optional<std::string>)> answer;
  };
  auto shared = std::make_shared<Ask>(Ask{std::move(title), std::move(parent), std::move(answer)});
  bool posted = post_main([this, shared] {
    Win* parent = find(shared->parent);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        shared->title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    using State = DialogAnswer<std::optional<std::string>>;
    auto* state = new State{std::move(shared->answer), std::nullopt};
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
          std::optional<std::string> path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = f;
              g_free(f);
            }
          }
          static_cast<State*>(p)->give(std::move(path));
          g_object_unref(d);  // the reference taken when it was shown
        }),
        state, [](gpointer p, GClosure*) { delete static_cast<State*>(p); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  if (!posted) shared->answer(std::nullopt);
}

void GtkShell::exit(int status) {
  post_main([this, status] {
    exit_status_ = status;
    quiet_ = true;
    quit_loop();
  });
}

Status GtkShell::restart() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline.size();) {
    std::size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) return fail("restart: the command line cannot be read");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execv(executable_.c_str(), argv.data());
  return fail(std::string("restart: ") + std::strerror(errno));
}

}  // namespace

std::unique_ptr<Shell> make_platform_shell(ShellConfig config) {
  return std::make_unique<GtkShell>(std::move(config));
}

}  // namespace vo::shell
