// vo_page_runner: the launcher page on our GTK shell, for tests and pictures of the page.
//
// It serves the embedded launcher-page files (config's vo_ui_assets, the table the launcher
// embeds) on the shell's own scheme, exactly as the launcher does, in a 900 x 560 window "main"
// that has the launcher's grant, and answers the page's commands with canned replies. Test
// scripts given with --script run in the page at the start of its load (before launcher.js); they
// report through `test_log` and end the run with `runner_done`.
//
//   vo_page_runner [--script FILE]... [--info JSON] [--reply NAME=JSON]... [--reject NAME=TEXT]...
//                  [--out DIR] [--timeout SECONDS]
//
//   --script FILE      a script run in the page at document start (several run in order)
//   --info JSON        fields merged into the canned `info` reply (install_dir, build, lang, ...)
//   --reply NAME=JSON  the command NAME resolves with JSON
//   --reject NAME=TEXT the command NAME rejects with TEXT
//   --out DIR          the folder of `runner_snapshot` pictures (default: the current folder)
//   --timeout SECONDS  the whole run's limit (default 60)
//
// Commands answered: `info` (canned record), `check` (true), `set_lang` and `hd_pause` (null),
// those given with --reply or --reject, `test_log` (the message goes to standard output as
// "page: <msg>"), and three of the runner's own:
//   runner_emit {event, payload}  sends the event with that JSON payload to the page;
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
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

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

struct Options {
  std::vector<std::string> scripts;
  ordered_json info;
  std::map<std::string, Reply> replies;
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
  o.replies["check"] = Reply::success("true");
  o.replies["set_lang"] = Reply::success("null");
  o.replies["hd_pause"] = Reply::success("null");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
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
    } else if (arg == "--reply" && eq != std::string::npos && is_json(value.substr(eq + 1))) {
      o.replies[value.substr(0, eq)] = Reply::success(value.substr(eq + 1));
    } else if (arg == "--reject" && eq != std::string::npos) {
      o.replies[value.substr(0, eq)] = Reply::rejection(value.substr(eq + 1));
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
  // The launcher's grant for "main" (config/app_context.cpp): its commands and the dialogs.
  config.permissions.grant("main", {true, {std::string(kOpAsk), std::string(kOpPickFolder)}});
  std::unique_ptr<Shell> shell = make_platform_shell(config);
  Shell& sh = *shell;
  bool done = false;

  sh.set_command_handler([&sh, &options, &done](Invocation& call) -> bool {
    const std::string& c = call.command;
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
    } else if (c == "runner_done") {
      done = true;
      call.reply.resolve_null();
      sh.post_main([&sh] {
        for (const std::string& label : sh.windows()) (void)sh.close(label);
      });
    } else if (c == "info") {
      line("runner: ", c + " " + call.args.all_json());
      call.reply.resolve(options.info.dump());
    } else if (auto it = options.replies.find(c); it != options.replies.end()) {
      line("runner: ", c + " " + call.args.all_json());
      if (it->second.ok) {
        call.reply.resolve(it->second.body);
      } else {
        call.reply.reject(it->second.body);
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
