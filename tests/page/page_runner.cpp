// vo_page_runner: the launcher page on our GTK shell, for tests and pictures of the page.
//
// It serves the embedded launcher-page files (config's vo_ui_assets, the table the launcher
// embeds) on the shell's own scheme, exactly as the launcher does, in a 900 x 560 window "main"
// that has the launcher's grant, and answers the page's commands with canned replies. Test
// scripts given with --script run in the page at the start of its load (before launcher.js); they
// report through `test_log` and end the run with `runner_done`.
//
//   vo_page_runner [--script FILE]... [--info JSON] [--reply NAME=JSON]... [--reject NAME=TEXT]...
//                  [--no-ask] [--out DIR] [--timeout SECONDS]
//
//   --script FILE      a script run in the page at document start (several run in order)
//   --info JSON        fields merged into the canned `info` reply (install_dir, build, lang, ...)
//   --reply NAME=JSON  the command NAME resolves with JSON
//   --reject NAME=TEXT the command NAME rejects with TEXT
//   --no-ask           the page may not ask its yes/no question (the grant lacks it)
//   --out DIR          the folder of `runner_snapshot` pictures (default: the current folder)
//   --timeout SECONDS  the whole run's limit (default 60)
//
// Commands answered: `info` (canned record), `check` (true), `set_lang` and `hd_pause` (null),
// those given with --reply or --reject, `test_log` (the message goes to standard output as
// "page: <msg>"), and the runner's own:
//   runner_emit {event, payload}  sends the event with that JSON payload to the page;
//   runner_reply {name, value | error | hold}
//                                 from now on the command NAME resolves with the JSON `value`,
//                                 rejects with the text `error`, or (`hold` true) waits until
//                                 runner_release answers it;
//   runner_release {name, value | error}
//                                 answers the oldest waiting call of NAME so; rejects when none
//                                 waits;
//   runner_calls {}               every call of the page's commands so far, oldest first, as
//                                 [{"cmd", "args"}] (test_log and the runner's own left out);
//   runner_dialog {answer, within}
//                                 answers the next native dialog the page opens within `within`
//                                 seconds (default 10): a yes/no question with `answer` "yes" or
//                                 "no", the folder picker with a folder path (chosen) or null
//                                 (cancelled); answers
//                                 {"kind": "question" | "folder", "title", "message", "warning"}
//                                 (the question's text and whether it is a warning), or rejects
//                                 when no dialog came;
//   runner_snapshot {name, source} saves the PNG DIR/<name> (a plain file name ending ".png") and
//                                 answers {"path", "width", "height"}: the webview's snapshot of
//                                 the visible page, or with source "window" the window's pixels
//                                 as the X server shows them (a screenshot);
//   runner_done {}                ends the run: the runner exits with status 0.
// Every other call of the page's commands is printed as "runner: <command> <args>" before it is
// answered. Exit status 1 on a time-out, a bad option or a failed start.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/options.h"
#include "embedded/vo_ui_assets.h"
#include "shell/shell.h"

using namespace vo::shell;
using nlohmann::ordered_json;

namespace {

// One line of output; text from the page cannot break or forge a line.
void line(const std::string& prefix, std::string_view text) {
  std::string out = prefix;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  std::fprintf(stdout, "%s\n", out.c_str());
  std::fflush(stdout);
}

// How the runner answers one command: a reply, or (held) not until runner_release.
struct Canned {
  Reply reply;
  bool hold = false;
};

struct Options {
  std::vector<std::string> scripts;
  ordered_json info;
  std::map<std::string, Canned> replies;
  bool ask = true;  // the grant holds the yes/no question
  std::string out_dir = ".";
  int timeout_s = 60;
};

// The canned `info` record: its fields in the reply's order.
ordered_json canned_info() {
  ordered_json info;
  info["install_dir"] = "/home/player/.local/share/Velmo Online";
  info["build"] = "";
  info["seq"] = 0;
  info["launcher"] = "0.2.0";
  info["lang"] = "";
  info["os"] = "linux";
  info["autoplay"] = false;
  info["free"] = 48300000000ull;
  return info;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// Parses the options; on a mistake writes one line and returns false.
bool parse(int argc, char** argv, Options& o) {
  o.info = canned_info();
  o.replies["info"] = {Reply::success(o.info.dump())};
  o.replies["check"] = {Reply::success("true")};
  o.replies["set_lang"] = {Reply::success("null")};
  o.replies["hd_pause"] = {Reply::success("null")};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-ask") {
      o.ask = false;
      continue;
    }
    if (i + 1 >= argc) {
      line("runner: ", "option " + arg + " needs a value");
      return false;
    }
    const std::string value = argv[++i];
    const std::size_t eq = value.find('=');
    if (arg == "--script") {
      std::string text;
      if (!read_file(value, text)) {
        line("runner: ", "cannot read " + value);
        return false;
      }
      o.scripts.push_back(std::move(text));
    } else if (arg == "--info") {
      const auto fields = ordered_json::parse(value, nullptr, false);
      if (!fields.is_object()) {
        line("runner: ", "--info needs a JSON object");
        return false;
      }
      for (const auto& [k, v] : fields.items()) o.info[k] = v;
      o.replies["info"] = {Reply::success(o.info.dump())};
    } else if (arg == "--reply" && eq != std::string::npos && is_json(value.substr(eq + 1))) {
      o.replies[value.substr(0, eq)] = {Reply::success(value.substr(eq + 1))};
    } else if (arg == "--reject" && eq != std::string::npos) {
      o.replies[value.substr(0, eq)] = {Reply::rejection(value.substr(eq + 1))};
    } else if (arg == "--out") {
      o.out_dir = value;
    } else if (arg == "--timeout") {
      o.timeout_s = std::atoi(value.c_str());
    } else {
      line("runner: ", "unknown or malformed option " + arg + " " + value);
      return false;
    }
  }
  return true;
}

// A snapshot of the visible region of the page, saved as PNG; the answer goes to `reply`.
struct SnapshotJob {
  std::string path;
  Responder reply;
};

// Saves `pixbuf` (taken over) as the job's PNG and answers.
void save_shot(GdkPixbuf* pixbuf, std::unique_ptr<SnapshotJob> job) {
  GError* error = nullptr;
  const bool saved =
      pixbuf && gdk_pixbuf_save(pixbuf, job->path.c_str(), "png", &error, nullptr) != FALSE;
  const int width = pixbuf ? gdk_pixbuf_get_width(pixbuf) : 0;
  const int height = pixbuf ? gdk_pixbuf_get_height(pixbuf) : 0;
  if (pixbuf) g_object_unref(pixbuf);
  if (!saved) {
    job->reply.reject("cannot save " + job->path + ": " + (error ? error->message : "no picture"));
    g_clear_error(&error);
    return;
  }
  ordered_json answer;
  answer["path"] = job->path;
  answer["width"] = width;
  answer["height"] = height;
  job->reply.resolve(answer.dump());
}

// The window's pixels as the X server shows them (what a screenshot of the window gives).
void window_shot(GtkWidget* window, std::unique_ptr<SnapshotJob> job) {
  GdkWindow* w = gtk_widget_get_window(window);
  GdkPixbuf* pixbuf =
      w ? gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w))
        : nullptr;
  save_shot(pixbuf, std::move(job));
}

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    job->reply.reject(std::string("snapshot failed: ") + (error ? error->message : "?"));
    g_clear_error(&error);
    return;
  }
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_surface(surface, 0, 0, cairo_image_surface_get_width(surface),
                                  cairo_image_surface_get_height(surface));
  cairo_surface_destroy(surface);
  save_shot(pixbuf, std::move(job));
}

// ---- the page's native dialogs, answered as a player would ----

// One armed answer to the next dialog: "yes" or "no" for the question, a folder path or null for
// the folder picker.
struct DialogWait {
  ordered_json answer;
  Responder reply;
  gint64 deadline_us = 0;
  bool folder_set = false;  // the picker has been sent to the folder to choose
};

std::string text_property(gpointer object, const char* name) {
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

// The first shown question or folder picker among the toplevel windows, or nullptr.
GtkWidget* shown_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (gtk_widget_get_visible(w) && (GTK_IS_MESSAGE_DIALOG(w) || GTK_IS_FILE_CHOOSER_DIALOG(w))) {
      found = w;
    }
  }
  g_list_free(all);
  return found;
}

// Polled on the main loop until the dialog has been answered or the wait has run out.
gboolean poll_dialog(gpointer data) {
  auto* wait = static_cast<DialogWait*>(data);
  const bool late = g_get_monotonic_time() > wait->deadline_us;
  GtkWidget* dialog = shown_dialog();
  if (!dialog) {
    if (!late) return G_SOURCE_CONTINUE;
    wait->reply.reject("no dialog came");
    delete wait;
    return G_SOURCE_REMOVE;
  }
  ordered_json seen;
  const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
  if (GTK_IS_MESSAGE_DIALOG(dialog)) {
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "message-type", &type, nullptr);
    seen["kind"] = "question";
    seen["title"] = title ? title : "";
    seen["message"] = text_property(dialog, "text");
    seen["warning"] = type == GTK_MESSAGE_WARNING;
    gtk_dialog_response(GTK_DIALOG(dialog),
                        wait->answer == "yes" ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
  } else {
    seen["kind"] = "folder";
    seen["title"] = title ? title : "";
    if (wait->answer.is_string()) {
      // The picker answers with its current folder when nothing in it is selected.
      const std::string path = wait->answer.get<std::string>();
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (!wait->folder_set) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        wait->folder_set = true;
        return G_SOURCE_CONTINUE;
      }
      gchar* current = gtk_file_chooser_get_current_folder(chooser);
      const bool there = current && path == current;
      g_free(current);
      if (!there && !late) return G_SOURCE_CONTINUE;
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
  }
  wait->reply.resolve(seen.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  delete wait;
  return G_SOURCE_REMOVE;
}

bool plain_png_name(const std::string& name) {
  return name.size() > 4 && name.ends_with(".png") && name.find('/') == std::string::npos &&
         name[0] != '.';
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) return 1;

  ShellConfig config;
  config.app_name = "Velmo Online page runner";
  config.bundle_id = "org.velmo.page-runner";
  config.assets = vo::config::ui_assets();
  // The launcher's grant for "main" (config/app_context.cpp): its commands and the dialogs
  // (without the question under --no-ask).
  WindowGrant grant{true, {std::string(kOpPickFolder)}};
  if (options.ask) grant.operations.insert(std::string(kOpAsk));
  config.permissions.grant("main", grant);
  // A process entry of its own: the shell's switches from its environment, as the launcher
  // reads them at start (VO_TEST_ASK answers the question in test mode).
  const vo::Options switches = vo::options_of_process();
  config.user_dirs = switches.dirs;
  config.test_ask = switches.test_ask;
  std::unique_ptr<Shell> shell = make_platform_shell(config);
  Shell& sh = *shell;
  bool done = false;
  // Calls of the page's commands, oldest first; calls held until runner_release, by command.
  ordered_json calls = ordered_json::array();
  std::map<std::string, std::deque<Responder>> held;

  sh.set_command_handler([&sh, &options, &done, &calls, &held](Invocation& call) -> bool {
    const std::string& c = call.command;
    if (c != "test_log" && !c.starts_with("runner_")) {
      ordered_json one;
      one["cmd"] = c;
      one["args"] = ordered_json::parse(call.args.all_json());
      calls.push_back(std::move(one));
    }
    if (c == "test_log") {
      auto msg = call.args.text("msg");
      if (!msg) return call.reply.reject(msg.error()), true;
      line("page: ", *msg);
      call.reply.resolve_null();
    } else if (c == "runner_emit") {
      auto event = call.args.text("event");
      auto payload = call.args.json("payload");
      if (!event || !payload) return call.reply.reject("runner_emit needs event and payload"), true;
      vo::Status sent = sh.emit_to("main", *event, *payload);
      call.reply.answer(sent ? vo::Result<std::string>("null")
                             : vo::Result<std::string>(vo::fail(sent.error())));
    } else if (c == "runner_snapshot") {
      auto name = call.args.text("name");
      if (!name || !plain_png_name(*name)) {
        return call.reply.reject("runner_snapshot needs a plain file name ending .png"), true;
      }
      auto source = call.args.text("source");
      const bool window = source && *source == "window";
      auto* job = new SnapshotJob{options.out_dir + "/" + *name, call.reply};
      vo::Status queued = sh.run_with_webview("main", [job, window](const NativeHandles& h) {
        if (window) {
          window_shot(GTK_WIDGET(h.window), std::unique_ptr<SnapshotJob>(job));
          return;
        }
        webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(h.webview), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_done, job);
      });
      if (!queued) {
        delete job;
        call.reply.reject(queued.error());
      }
    } else if (c == "runner_reply") {
      auto name = call.args.text("name");
      if (!name) return call.reply.reject("runner_reply needs a name"), true;
      Canned canned;
      if (auto value = call.args.json("value")) {
        canned.reply = Reply::success(*value);
      } else if (auto error = call.args.text("error")) {
        canned.reply = Reply::rejection(*error);
      } else if (auto hold = call.args.boolean("hold"); hold && *hold) {
        canned.hold = true;
      } else {
        return call.reply.reject("runner_reply needs value, error or hold"), true;
      }
      options.replies[*name] = canned;
      call.reply.resolve_null();
    } else if (c == "runner_release") {
      auto name = call.args.text("name");
      if (!name) return call.reply.reject("runner_release needs a name"), true;
      auto& waiting = held[*name];
      if (waiting.empty()) return call.reply.reject("no call of " + *name + " waits"), true;
      Responder r = waiting.front();
      waiting.pop_front();
      if (auto value = call.args.json("value")) {
        r.resolve(*value);
      } else {
        auto error = call.args.text("error");
        r.reject(error ? *error : "released without an answer");
      }
      call.reply.resolve_null();
    } else if (c == "runner_calls") {
      call.reply.resolve(calls.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    } else if (c == "runner_dialog") {
      auto answer = call.args.json("answer");
      if (!answer) return call.reply.reject("runner_dialog needs an answer"), true;
      auto within = call.args.number("within");
      const double seconds = within ? *within : 10.0;
      auto* wait = new DialogWait{ordered_json::parse(*answer), call.reply,
                                  g_get_monotonic_time() + gint64(seconds * G_USEC_PER_SEC)};
      g_timeout_add(50, poll_dialog, wait);
    } else if (c == "runner_done") {
      done = true;
      call.reply.resolve_null();
      sh.post_main([&sh] {
        for (const std::string& label : sh.windows()) (void)sh.close(label);
      });
    } else if (auto it = options.replies.find(c); it != options.replies.end()) {
      line("runner: ", c + " " + call.args.all_json());
      const Canned& canned = it->second;
      if (canned.hold) {
        held[c].push_back(call.reply);
      } else if (canned.reply.ok) {
        call.reply.resolve(canned.reply.body);
      } else {
        call.reply.reject(canned.reply.body);
      }
    } else {
      line("runner: ", "unanswered " + c + " " + call.args.all_json());
      return false;
    }
    return true;
  });

  sh.set_setup([&options](Shell& s) -> vo::Status {
    WindowOptions main;
    main.label = "main";
    main.url = s.config().app_url("index.html");
    main.title = "Velmo Online";
    main.inner_size = {900, 560};
    main.resizable = false;
    main.position = Point{0, 0};
    main.visible = true;
    main.focused = false;
    main.init_scripts = options.scripts;
    if (vo::Status b = s.build_window(main); !b) return b;
    // The page's console (script errors included) on standard output.
    return s.run_with_webview("main", [](const NativeHandles& h) {
      WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(h.webview));
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    });
  });

  // A run that hangs is a failure, not a stuck test.
  std::thread([limit = options.timeout_s] {
    std::this_thread::sleep_for(std::chrono::seconds(limit));
    line("runner: ", "timed out");
    std::_Exit(1);
  }).detach();

  const int status = sh.run();
  line("runner: ", "exit " + std::to_string(status) + (done ? "" : " (not done)"));
  return status == 0 && done ? 0 : 1;
}
