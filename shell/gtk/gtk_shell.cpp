// The shell on GTK 3 + WebKitGTK 4.1: the platform hooks of the engine (shell/engine.h).
//
// One WebKitWebContext serves every window; each window has its own user content manager, so
// scripts and the command channel are per window. Windows with the page interface get its script
// and a message handler with reply on the channel "vo"; others get neither. The engine's main
// queue is run by an idle source of the default main context.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "shell/engine.h"
#include "shell/gtk/gtk_capabilities.h"
#include "shell/gtk/gtk_scheme.h"
#include "shell/page_interface.h"

namespace vo::shell {

namespace {

using nlohmann::json;

// Turns `s` into a quoted, escaped JSON string on one line: `a"b` becomes `"a\"b"`. The replace
// handler puts U+FFFD where the bytes are not valid UTF-8; the default handler would throw
// instead, and the text may come from anywhere.
std::string json_text(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The path of the running executable (links resolved), or "" when it cannot be read.
std::string executable_at_start() {
  // The overload with an error code does not throw: a link that cannot be read gives an empty
  // path.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// The engine drives windows through the `_impl` hooks; GTK and WebKit call back through the static
// handlers, which find the shell and the window again by the reference passed as their last
// argument. Windows are named by label there, not by pointer, so a handler that runs late looks
// its window up afresh.
class GtkShell final : public ShellEngine {
 public:
  explicit GtkShell(ShellConfig config)
      : ShellEngine(std::move(config), Runtime::pools), executable_(executable_at_start()) {}
  ~GtkShell() override;

  Capabilities& capabilities() override { return caps_; }
  Result<AppFolders> folders() const override {
    return app_folders_of_process(config().bundle_id, config().user_dirs);
  }
  Status restart() override;

 private:
  // The executable's path as it was at start. A self-update renames a new file over it; from then
  // on /proc/self/exe names the old, deleted file, and only this path starts the new one.
  const std::string executable_;

  // The native objects of one window.
  struct Parts : NativeWindow {
    // Both pointers are borrowed: GTK keeps a toplevel alive until it is destroyed, and the window
    // holds the view as its child. Deleting a Parts therefore closes nothing; close_impl does
    // that.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };
  // What a signal handler needs to find its shell and window again.
  struct WinRef {
    // Not owned: the shell has to outlive every object that a handler is connected to.
    GtkShell* shell;
    std::string label;
  };
  // The same for a custom scheme, which belongs to the shared context and so to no single window.
  struct SchemeRef {
    GtkShell* shell;
    std::string scheme;
  };

  // An unchecked downcast, valid because build_window_impl makes each native window as a Parts.
  static Parts& parts(NativeWindow& w) { return static_cast<Parts&>(w); }
  static GtkWindow* gtk_window(NativeWindow& w) { return GTK_WINDOW(parts(w).window); }
  // For dialogs, which may have no parent: GTK takes null as "no transient parent".
  static GtkWindow* gtk_window_or_null(NativeWindow* w) { return w ? gtk_window(*w) : nullptr; }

  Status start_impl() override;
  bool run_loop_impl() override;
  void quit_loop_impl() override;
  void wake_main_impl() override;
  Result<std::unique_ptr<NativeWindow>> build_window_impl(const WindowOptions& options,
                                                          bool with_interface) override;
  void show_impl(NativeWindow& w) override { gtk_widget_show(parts(w).window); }
  void hide_impl(NativeWindow& w) override { gtk_widget_hide(parts(w).window); }
  void unminimize_impl(NativeWindow& w) override { gtk_window_deiconify(gtk_window(w)); }
  void focus_impl(NativeWindow& w) override;
  void set_position_impl(NativeWindow& w, Point p) override {
    gtk_window_move(gtk_window(w), p.x, p.y);
  }
  Point position_impl(NativeWindow& w) override;
  bool is_visible_impl(NativeWindow& w) override {
    return gtk_widget_get_visible(parts(w).window) != FALSE;
  }
  // Destroying emits "destroy" at once, so on_window_destroy has already told the engine by the
  // time this returns.
  void close_impl(NativeWindow& w) override { gtk_widget_destroy(parts(w).window); }
  NativeHandles handles_impl(const std::string& label, NativeWindow& w) override {
    return NativeHandles{label, parts(w).window, parts(w).view};
  }
  void eval_impl(NativeWindow& w, const std::string& script) override;
  void deliver_event_impl(NativeWindow& w, const std::string& event,
                          const std::string& payload) override;
  void ask_impl(const AskOptions& options, NativeWindow* parent,
                std::function<void(bool)> answer) override;
  void pick_folder_impl(const std::string& title, NativeWindow* parent,
                        std::function<void(std::optional<std::string>)> answer) override;

  Status add_command_channel(WebKitUserContentManager* ucm, const std::string& label);
  void set_icon(GtkWindow* window);

  // Connects `handler` to `signal` of `instance` with a WinRef for window `label`.
  void connect(gpointer instance, const std::string& signal, GCallback handler,
               const std::string& label);

  static gboolean on_main_queue(gpointer self);
  static void on_window_destroy(GtkWidget* widget, gpointer ref);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer ref);
  static gboolean on_message(WebKitUserContentManager* ucm, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer ref);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer ref);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer ref);

  GtkCapabilities caps_;
  WebKitWebContext* context_ = nullptr;  // set as run() starts
  // Null until run_loop_impl makes it; quit_loop_impl and the destructor test for that.
  GMainLoop* loop_ = nullptr;
};

// Shutting down happens here, while this class's overrides are still in force; from the base's
// destructor a virtual call would no longer reach them. The loop is released only afterwards,
// since shutting down may still want to quit it.
GtkShell::~GtkShell() {
  shut_down();
  if (loop_) g_main_loop_unref(loop_);
}

Status GtkShell::start_impl() {
  // Unlike gtk_init, which ends the process when there is no display, this returns FALSE, so the
  // failure can be reported as a Status.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("error while running the launcher: cannot open the display");
  }
  // The default context is borrowed and never released here. Once it is set, build_window_impl
  // accepts windows.
  context_ = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // The schemes are registered on the context before any window exists, so the first page can
  // already be loaded from one of them. The context owns each SchemeRef and frees it through the
  // destroy function.
  for (const std::string& name : scheme_names()) {
    auto* ref = new SchemeRef{this, name};
    webkit_web_context_register_uri_scheme(context_, name.c_str(), &GtkShell::on_scheme_request,
                                           ref,
                                           [](gpointer p) { delete static_cast<SchemeRef*>(p); });
    // Secure: a page on https may use the scheme without it counting as mixed content. CORS
    // enabled: pages of another origin may send it cross-origin requests, subject to the
    // response's CORS headers.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  return {};
}

bool GtkShell::run_loop_impl() {
  // Null means the default main context, the same one to which wake_main_impl adds its sources.
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
  return true;
}

void GtkShell::quit_loop_impl() {
  if (loop_) g_main_loop_quit(loop_);
}

// May be called from any thread, as GLib locks the context while adding a source. The default
// priority puts the queue ahead of GTK's redraws and ordinary idle work, which could otherwise
// hold it up.
void GtkShell::wake_main_impl() {
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::on_main_queue, this, nullptr);
}

gboolean GtkShell::on_main_queue(gpointer self) {
  static_cast<GtkShell*>(self)->run_main_queue();
  // Each wake adds a source of its own, so each runs once and goes.
  return G_SOURCE_REMOVE;
}

// The WinRef belongs to the connection: GLib deletes it when the handler is disconnected or the
// instance goes. With no flags set, the instance is the handler's first argument and the WinRef
// its last.
void GtkShell::connect(gpointer instance, const std::string& signal, GCallback handler,
                       const std::string& label) {
  g_signal_connect_data(
      instance, signal.c_str(), handler, new WinRef{this, label},
      [](gpointer p, GClosure*) { delete static_cast<WinRef*>(p); }, GConnectFlags(0));
}

Status GtkShell::add_command_channel(WebKitUserContentManager* ucm, const std::string& label) {
  const std::string channel(kMessageChannel);
  // The null world name means the page's own script world, so the page's scripts can post to the
  // channel.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, channel.c_str(),
                                                                              nullptr)) {
    return fail("window " + label + ": the command channel cannot be registered");
  }
  // The part after "::" is the signal's detail, which limits the handler to messages of this
  // channel.
  connect(ucm, "script-message-with-reply-received::" + channel, G_CALLBACK(&GtkShell::on_message),
          label);
  return {};
}

void GtkShell::set_icon(GtkWindow* window) {
  const std::optional<Icon>& icon = config().icon;
  // The pixbuf reads width * height * 4 bytes without knowing better, so the buffer must match
  // exactly: a 32 x 32 icon needs 4096 bytes. An icon that does not fit is left out and the window
  // still opens. The product starts from a size_t so that it is not computed in int.
  if (!icon || icon->width <= 0 || icon->height <= 0 ||
      icon->rgba.size() != std::size_t(icon->width) * icon->height * 4) {
    return;
  }
  // Copies the pixels, so the pixbuf does not depend on the configuration's buffer. Rows are
  // packed without padding: 32 pixels make a stride of 128 bytes.
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                             icon->height, icon->width * 4);
  gtk_window_set_icon(window, pix);
  // The window has its own reference to the icon by now; these two drop only the local ones.
  g_object_unref(pix);
  g_bytes_unref(bytes);
}

// Works in a fixed order: the content manager gets its scripts and channel, the view is made with
// it, the signals are connected, and only then does loading start. A script added later would miss
// the start of the first document.
Result<std::unique_ptr<ShellEngine::NativeWindow>> GtkShell::build_window_impl(
    const WindowOptions& o, bool with_interface) {
  // Without a context start_impl has not succeeded, and GTK may not be initialised.
  if (!context_) return fail("window " + o.label + ": the shell is not running");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Scripts run in the top frame only, so embedded frames do not get them, and before any script
  // of the document itself. The manager keeps its own reference to each.
  auto add_script = [ucm](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  };
  if (with_interface) {
    // Added before the init scripts, which can then count on the interface being there.
    add_script(std::string(page_interface_script()));
    if (Status s = add_command_channel(ucm, o.label); !s) {
      // No view holds the manager yet, so this is its last reference.
      g_object_unref(ucm);
      return s.take_error();
    }
  }
  for (const std::string& s : o.init_scripts) add_script(s);

  auto w = std::make_unique<Parts>();
  // Context and content manager can be set only at construction, hence g_object_new with both
  // properties.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);  // the view holds it
  // Windows without the interface get neither handler: WebKit's default policy decides their
  // navigation, and their loads are not reported to the engine.
  if (with_interface) {
    connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), o.label);
    connect(w->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), o.label);
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, o.title.c_str());
  set_icon(gw);
  const int width = static_cast<int>(o.inner_size.width);
  const int height = static_cast<int>(o.inner_size.height);
  // GTK ignores the default size of a window that cannot be resized and fits it to its content, so
  // the size is requested of the view instead.
  if (o.resizable) {
    gtk_window_set_default_size(gw, width, height);
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    gtk_window_set_resizable(gw, FALSE);
  }
  if (o.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(o.min_inner_size->width);
    geometry.min_height = static_cast<int>(o.min_inner_size->height);
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // Raises the opening size to the minimum, each side by itself: 400 x 300 with a minimum of 600
    // x 200 opens at 600 x 300.
    if (width < geometry.min_width || height < geometry.min_height) {
      gtk_window_set_default_size(gw, std::max(width, geometry.min_width),
                                  std::max(height, geometry.min_height));
    }
  }
  // An explicit position wins over centring; with neither, the window manager chooses the place.
  if (o.position) {
    gtk_window_move(gw, o.position->x, o.position->y);
  } else if (o.centered) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  // Has to be set before the window is shown, as it is consulted when the window is mapped.
  // focus_impl turns it on again.
  if (!o.focused) gtk_window_set_focus_on_map(gw, FALSE);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // Showing a window does not show its children. The view is shown here even if the window stays
  // hidden, so that show_impl needs to show only the window.
  gtk_widget_show(GTK_WIDGET(w->view));
  // Covers both ways out: the user closing the window, which by default destroys it, and
  // close_impl.
  connect(w->window, "destroy", G_CALLBACK(&GtkShell::on_window_destroy), o.label);

  // Loading starts for hidden windows as well, and after the handlers above are connected, so that
  // they see the first navigation.
  webkit_web_view_load_uri(w->view, o.url.c_str());
  if (o.visible) {
    gtk_widget_show(w->window);
    if (o.focused) {
      gtk_window_present(gw);
      gtk_widget_grab_focus(GTK_WIDGET(w->view));
    }
  }
  return std::unique_ptr<NativeWindow>(std::move(w));
}

void GtkShell::on_window_destroy(GtkWidget*, gpointer p) {
  auto* ref = static_cast<WinRef*>(p);
  ref->shell->window_destroyed(ref->label);
}

// A load ends with WEBKIT_LOAD_FINISHED whether it succeeded or failed; by then the scripts the
// page runs as it loads have run, and the listeners they add are there.
void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  // The started, redirected and committed stages come through the same signal and are passed over.
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* ref = static_cast<WinRef*>(p);
  ref->shell->page_loaded(ref->label);
}

// Allowing focus on mapping comes first: presenting a hidden window maps it, and one built
// unfocused would otherwise come up without the focus. The view is then focused so that keys go to
// the page.
void GtkShell::focus_impl(NativeWindow& w) {
  gtk_window_set_focus_on_map(gtk_window(w), TRUE);
  gtk_window_present(gtk_window(w));
  gtk_widget_grab_focus(GTK_WIDGET(parts(w).view));
}

Point GtkShell::position_impl(NativeWindow& w) {
  Point p;
  // Gives the coordinates that gtk_window_move would take to leave the window where it is, so the
  // result fits set_position_impl.
  gtk_window_get_position(gtk_window(w), &p.x, &p.y);
  return p;
}

// Fire and forget: with no callback, the script's result and any exception it throws are dropped.
void GtkShell::eval_impl(NativeWindow& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(parts(w).view, script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void GtkShell::deliver_event_impl(NativeWindow& w, const std::string& event,
                                  const std::string& payload) {
  // Name and payload are arguments of a function, never part of the script's text.
  GVariantBuilder args;
  // Each key of the dictionary becomes a parameter name of the function, so "event" and "payload"
  // must match the names used in the body below. The payload arrives as a string: `{"n":1}` is
  // seven characters to the hook, not an object.
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  // Built once, since it is the same for every event. The test makes delivery do nothing in a page
  // that lacks the interface.
  static const std::string body =
      "if (window.__VO__) window.__VO__." + std::string(kEventHook) + "(event, payload);";
  webkit_web_view_call_async_javascript_function(parts(w).view, body.c_str(), -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer p) {
  auto* ref = static_cast<WinRef*>(p);
  GtkShell* self = ref->shell;
  std::string text;
  // Anything but a string is passed on as empty text, so the engine still gets the message and the
  // page its reply.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  // The window may already be gone from the engine; the address is then empty. It is read from the
  // view, not taken from what the message says.
  NativeWindow* w = self->native_window(ref->label);
  const char* uri = w ? webkit_web_view_get_uri(parts(*w).view) : nullptr;

  // The answer may come after this handler has returned, so the context and the reply are both
  // kept alive until then.
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // The callback gives up both references when it runs, so it must run no more than once. On
  // success the body is spliced in as it stands and has to be JSON already: `[1,2]` gives
  // `{"ok":true,"value":[1,2]}`. On failure it is plain text, which json_text quotes.
  self->page_message({ref->label, uri ? uri : "", std::move(text)}, [js, reply](Reply r) {
    std::string envelope = r.ok ? "{\"ok\":true,\"value\":" + r.body + "}"
                                : "{\"ok\":false,\"error\":" + json_text(r.body) + "}";
    // Handed over as text and parsed by the page: a JSON value passed through WebKit's value
    // conversion does not keep the order of its keys.
    JSCValue* v = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
  // TRUE tells WebKit that the message is handled and that the reply will be given, now or later.
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer p) {
  auto* ref = static_cast<WinRef*>(p);
  // Only navigations and new windows are put to the engine. Response decisions are of another
  // type, without a navigation action to read, and keep WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (ref->shell->may_navigate(ref->label, uri ? uri : "",
                               type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    // FALSE leaves the decision to WebKit's default handling, whereas a refusal must be both
    // ignored and reported as handled.
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
  auto* ref = static_cast<SchemeRef*>(p);
  GtkShell* self = ref->shell;
  SchemeRequest req = copy_scheme_request(request);
  // A request need not have a view; its window label then stays empty.
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    req.window = self->label_where([view](NativeWindow& w) { return parts(w).view == view; });
  }

  // WebKit's reference may not last beyond this handler, while the response can come much later.
  // The matching release follows the finish.
  g_object_ref(request);
  SchemeResponder responder([self, request](SchemeResponse response) {
    // Held by a shared pointer, the response can travel in a copyable callback without its body
    // being copied. Finishing and the release of the request both happen in the callback on the
    // main thread, where WebKit's objects belong.
    auto shared = std::make_shared<SchemeResponse>(std::move(response));
    self->finish_on_main([request, shared] {
      finish_scheme_request(request, std::move(*shared));
      g_object_unref(request);
    });
  });
  self->scheme_request(ref->scheme, std::move(req), std::move(responder));
}

// A dialog's answer travels in the signal's data; dropping it unanswered answers no / cancelled.
template <class A>
void delete_answer(gpointer p, GClosure*) {
  // Runs when the dialog's handler goes, whether or not a response was given.
  delete static_cast<std::function<void(A)>*>(p);
}

void GtkShell::ask_impl(const AskOptions& options, NativeWindow* parent,
                        std::function<void(bool)> answer) {
  // The message is an argument of "%s", not the format, so a "%" in it is shown as it is. If the
  // parent is destroyed, the dialog goes too, and its stored answer with it.
  GtkWidget* dialog = gtk_message_dialog_new(
      gtk_window_or_null(parent), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "%s", options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        (*static_cast<std::function<void(bool)>*>(p))(response == GTK_RESPONSE_YES);
        // Destroying the dialog drops the handler that owns the answer, so it comes after the
        // call. Closing the dialog without choosing is also a response, and counts as no.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new std::function<void(bool)>(std::move(answer)), &delete_answer<bool>, GConnectFlags(0));
  // Returns at once; the answer comes later through the signal, with no nested main loop.
  gtk_widget_show(dialog);
}

void GtkShell::pick_folder_impl(const std::string& title, NativeWindow* parent,
                                std::function<void(std::optional<std::string>)> answer) {
  using Answer = std::function<void(std::optional<std::string>)>;
  // The native chooser is a plain object and not a widget, so it is released with g_object_unref
  // instead of being destroyed.
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), gtk_window_or_null(parent),
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
        std::optional<std::string> path;
        // Any other response leaves the path empty, which means cancelled; so does a choice that
        // has no local file name.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            path = f;
            g_free(f);
          }
        }
        (*static_cast<Answer*>(p))(std::move(path));
        g_object_unref(d);  // the reference taken when it was shown
      }),
      new Answer(std::move(answer)), &delete_answer<std::optional<std::string>>, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Replaces the program within the same process, with the arguments it was started with. It returns
// only on failure, and the shell then goes on as before.
Status GtkShell::restart() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  // The arguments are separated by NUL bytes, and empty ones are kept: `app\0\0-v\0` gives "app",
  // "" and "-v". After the last, `at` is 8, the size, and the loop ends.
  for (std::size_t at = 0; at < cmdline.size();) {
    std::size_t end = cmdline.find('\0', at);
    // A last argument without its NUL runs to the end of the text.
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) return fail("restart: the command line cannot be read");
  // These pointers lead into the strings of `args`, which must not change from here on. execv
  // finds the end of the list by the null.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful execv discards whatever is still in the stdio buffers, so they are written out
  // first. Destructors do not run either.
  std::fflush(nullptr);
  execv(executable_.c_str(), argv.data());
  return fail(std::string("restart: ") + std::strerror(errno));
}

}  // namespace

std::unique_ptr<Shell> make_platform_shell(ShellConfig config) {
  return std::make_unique<GtkShell>(std::move(config));
}

}  // namespace vo::shell
