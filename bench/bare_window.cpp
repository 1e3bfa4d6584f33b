// vo_bare_window: the first-page benchmark's peer, a bare WebKitGTK window that loads the
// launcher's page and nothing else: GTK, one window of the launcher's size with one webview, the
// page's files read from `ui folder` on the launcher's own scheme, and a stand-in for the
// launcher's page interface that answers `info` with a fixed record, writes each `test_log`
// message as the launcher does in test mode ("ui: <msg>" on standard error) and answers every
// other command with null. No events ever reach the page.
//
//   vo_bare_window <ui folder>
//
// Runs until it is ended by a signal.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string ui_folder;

// The launcher page's calls, as `window.__VO__` offers them, on a channel of this program's own.
constexpr const char* kStandIn = R"js((function () {
  var channel = window.webkit.messageHandlers.bare;
  function call(cmd, args) {
    var msg = cmd === 'test_log' && args ? String(args.msg) : '';
    return channel.postMessage(String(cmd) + '\n' + msg).then(function (text) {
      return JSON.parse(text);
    });
  }
  window.__VO__ = Object.freeze({
    invoke: call,
    listen: function () { return function () {}; },
    ask: function () { return call('shell:ask', {}); },
    pickFolder: function () { return call('shell:pick_folder', {}); }
  });
})();)js";

constexpr const char* kInfo =
    R"({"launcher":"0.1.0","install_dir":"/tmp/Velmo Online","free":0,"build":"","lang":"en",)"
    R"("autoplay":false,"os":"linux"})";

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".webp")) return "image/webp";
  return "application/octet-stream";
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::ifstream in(ui_folder + path, std::ios::binary);
  if (!in) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const gsize size = bytes.size();
  GBytes* data = g_bytes_new(bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(path));
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  const std::size_t cut = message.find('\n');
  const std::string cmd = message.substr(0, cut);
  std::string answer = "null";
  if (cmd == "info") answer = kInfo;
  if (cmd == "test_log") {
    std::fprintf(stderr, "ui: %s\n", message.substr(cut + 1).c_str());
    std::fflush(stderr);
  }
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vo_bare_window <ui folder>\n");
    return 2;
  }
  ui_folder = argv[1];
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "vo-app", &on_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vo-app");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kStandIn, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(&on_message),
                   nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_size_request(GTK_WIDGET(view), 900, 560);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "vo-app://launcher/index.html");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
