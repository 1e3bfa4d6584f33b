// shell_smoke: a small demo of the shell on the real platform backend. It opens window "main" on
// the embedded smoke page, which calls the commands below through window.__VO__ and logs what it
// saw; a window "game" (no grant, page on the "velmo" scheme) and a window "other" (no grant, a
// page of our own origin) try the same command channel and report through the "velmo" scheme.
// Every line goes to standard error with the prefix "smoke: "; the window test reads them.
// Exit status 0 when the run reached its end, 1 on a time-out or a failed start.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "embedded/shell_smoke_page.h"
#include "shell/shell.h"

using namespace vo::shell;
using vo::fail;
using vo::Result;
using vo::Status;

namespace {

// Line breaks in `text` become spaces, so one call gives exactly one output line even for a
// message sent by a page. The line goes out in a single fprintf because scheme threads log as
// well.
void line(const std::string& text) {
  std::string out = "smoke: ";
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  std::fprintf(stderr, "%s\n", out.c_str());
}

// Turns "%3D" into "=" and copies everything else, including a cut-off or malformed escape such as
// "%4" or "%zz". A plus sign stays a plus sign, which suits encodeURIComponent, since that writes
// a space as "%20".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Checking both digits first means std::stoi below cannot throw.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reports from the windows without a grant, and the command bodies run so far.
struct Smoke {
  // Guards `reports` and `waiting` together, because reports arrive on scheme threads while
  // wait_reports runs on the main thread. The atomic counter needs no lock.
  std::mutex mu;
  int reports = 0;
  std::atomic<int> count_runs{0};
  std::optional<Responder> waiting;  // the page's wait_reports call
};

// Without the channel, the property access inside the try throws, so that case also ends as
// "refused". encodeURIComponent escapes the "=" and "&" of the report, which keeps it one query
// value for the parser in main().
const char* kGamePage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const out = [];
  out.push('vo=' + typeof window.__VO__);
  const h = window.webkit && window.webkit.messageHandlers;
  out.push('channel=' + typeof (h && h.vo));
  let call = 'no attempt';
  try {
    await window.webkit.messageHandlers.vo.postMessage(JSON.stringify({cmd: 'count', args: {}}));
    call = 'answered';
  } catch (e) { call = 'refused'; }
  out.push('call=' + call);
  out.push('init=' + window.__gameInit);
  await fetch('velmo://smoke/report?from=game&r=' + encodeURIComponent(out.join(' ')));
})();
</script></body></html>)";

// `dir` and the asset path are joined without a separator. The result is only logged and does not
// affect the exit status.
void check_assets(const std::string& dir) {
  int same = 0, total = 0;
  for (const EmbeddedAsset& a : smoke::page_assets()) {
    ++total;
    std::ifstream in(dir + std::string(a.path), std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), {});
    auto bytes = decompress_asset(a);
    // The buffer iterators leave the stream's state alone, so `in` is false here only when the
    // file did not open. Without that test a missing file would equal an empty asset.
    if (bytes && *bytes == file && in) ++same;
  }
  line("assets match " + std::to_string(same) + "/" + std::to_string(total));
}

}  // namespace

// Everything is registered before run(). From then on the pages drive the sequence: setup builds
// "main", open_game adds the two windows without a grant, wait_reports holds until both have
// reported, and done closes all windows, which ends the loop.
int main() {
  check_assets(SMOKE_PAGE_DIR);

  ShellConfig config;
  config.app_name = "Velmo Online shell smoke";
  config.bundle_id = "org.velmo.shell-smoke";
  config.assets = smoke::page_assets();
  // Only "main" enters the table, so has_interface() is false for "game" and "other".
  config.permissions.grant("main", {true, {std::string(kOpAsk), std::string(kOpPickFolder)}});
  std::unique_ptr<Shell> shell = make_platform_shell(config);
  Shell& sh = *shell;
  auto smoke = std::make_shared<Smoke>();
  sh.manage(smoke);

  auto reported = [&sh](const std::string& uri) {
    auto state = sh.state<Smoke>();
    std::string_view q = uri;
    q = q.substr(q.find('?') + 1);
    std::string from, r;
    // For "from=game&r=x" the first piece ends at 9 and the next starts at 10. After the last
    // piece `at` becomes size + 1, which ends the loop; a trailing "&" just gives one empty piece.
    for (std::size_t at = 0; at <= q.size();) {
      std::size_t end = q.find('&', at);
      if (end == std::string_view::npos) end = q.size();
      std::string_view piece = q.substr(at, end - at);
      if (piece.starts_with("from=")) from = percent_decode(piece.substr(5));
      if (piece.starts_with("r=")) r = percent_decode(piece.substr(2));
      at = end + 1;
    }
    line(from + ": " + r);
    std::lock_guard lock(state->mu);
    // Whichever comes last completes the wait: the second report resolves a stored call here,
    // while a call that arrives after it finds the count at 2 and resolves at once.
    if (++state->reports == 2 && state->waiting) {
      state->waiting->resolve_null();
      state->waiting.reset();
    }
  };

  Status s = sh.register_scheme("velmo", [reported](SchemeRequest req, SchemeResponder responder) {
    // Each request is answered from its own thread, which exercises the responder off the main
    // thread. The request is moved in because the handler returns before the thread is done.
    std::thread([reported, req = std::move(req), responder] {
      SchemeResponse r;
      if (req.uri.find("/game.html") != std::string::npos) {
        r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        r.body = kGamePage;
      } else if (req.uri.find("/report?") != std::string::npos) {
        r.status = 204;
        reported(req.uri);
      } else {
        if (req.uri.find("evil") != std::string::npos) line("evil page requested");
        r.status = 404;
      }
      // Answering after reported() means the page's fetch completes only once its report has been
      // logged and counted.
      responder.respond(std::move(r));
    }).detach();
  });
  if (!s) {
    line("register_scheme: " + s.error());
    return 1;
  }

  // Returns true for every name it knows, including calls it rejects, and false for an unknown
  // one.
  sh.set_command_handler([&sh](Invocation& inv) -> bool {
    auto state = sh.state<Smoke>();
    const std::string& c = inv.command;
    if (c == "log") {
      auto msg = inv.args.text("msg");
      line("page: " + (msg ? *msg : msg.error()));
      inv.reply.resolve_null();
    } else if (c == "echo") {
      // The arguments are spliced in as the JSON text they already are; the label goes through
      // dump() to be quoted and escaped.
      inv.reply.resolve("{\"args\":" + inv.args.all_json() +
                        ",\"window\":" + nlohmann::json(inv.window).dump() + "}");
    } else if (c == "fail") {
      inv.reply.reject("busy");
    } else if (c == "needs_bool") {
      auto flag = inv.args.boolean("flag");
      if (!flag) return inv.reply.reject(flag.error()), true;
      inv.reply.resolve(*flag ? "true" : "false");
    } else if (c == "slow") {
      auto n = inv.args.integer("n");
      if (!n) return inv.reply.reject(n.error()), true;
      Responder reply = inv.reply;
      // `reply` is a copy because the task can run after the handler has returned and `inv` is
      // gone.
      sh.run_async([&sh, reply, n = *n] {
        run_blocking_then<std::int64_t>(
            sh,
            [n]() -> Result<std::int64_t> {
              // An `n` of 21 takes at least 150 ms to give 42, so a later call with another number
              // can be answered first.
              std::this_thread::sleep_for(std::chrono::milliseconds(n == 21 ? 150 : 10));
              return n * 2;
            },
            [reply](Result<std::int64_t> r) {
              reply.answer(r ? Result<std::string>(std::to_string(*r))
                             : Result<std::string>(r.take_error()));
            });
      });
    } else if (c == "throws_blocking") {
      Responder reply = inv.reply;
      // The page should see "blocking task failed: disk exploded", the text run_blocking_then
      // makes from the exception.
      run_blocking_then<std::string>(
          sh, []() -> Result<std::string> { throw std::runtime_error("disk exploded"); },
          [reply](Result<std::string> r) { reply.answer(std::move(r)); });
    } else if (c == "count") {
      // Windows without a grant try this command too, so a call of theirs that got through would
      // raise the total logged by done.
      int n = ++state->count_runs;
      inv.reply.resolve(std::to_string(n));
    } else if (c == "emit_ping") {
      // In the raw string the backslashes stay part of the JSON. The payload holds both kinds of
      // quote, a closing script tag and U+2028, which would do damage if it were pasted into
      // script text instead of passed as data.
      Status e = sh.emit(
          "ping", R"({"q":"'\"</script><script>alert(1)</script>\u2028","n":[1,2.5,null,true]})");
      inv.reply.answer(e ? Result<std::string>("null") : Result<std::string>(fail(e.error())));
    } else if (c == "open_game") {
      Responder reply = inv.reply;
      // Built from a runtime thread, as the launcher builds its game window.
      sh.run_async([&sh, reply] {
        WindowOptions game;
        game.label = "game";
        game.url = "velmo://smoke/game.html";
        game.title = "game";
        game.inner_size = {320, 200};
        game.position = Point{-20000, -20000};
        game.visible = false;
        game.focused = false;
        game.init_scripts = {"window.__gameInit = 1;"};
        Status b = sh.build_window(game);
        if (b) {
          (void)sh.set_window_event_handler("game",
                                            [](WindowEvent) { line("window destroyed game"); });
        }
        // A copy of the first window's options, so it is hidden too; the init script is cleared
        // because it belongs to the game page.
        WindowOptions other = game;
        other.label = "other";
        other.url = sh.config().app_url("probe.html");
        other.init_scripts.clear();
        Status o = sh.build_window(other);
        // If both builds fail, the error of "game" is the one reported.
        reply.answer(b && o ? Result<std::string>("\"built\"")
                            : Result<std::string>(fail(b ? o.error() : b.error())));
      });
    } else if (c == "wait_reports") {
      std::lock_guard lock(state->mu);
      if (state->reports >= 2) {
        inv.reply.resolve_null();
      } else {
        // Keeping the responder leaves the page's promise pending until the second report.
        state->waiting = inv.reply;
      }
    } else if (c == "done") {
      line("count body runs " + std::to_string(state->count_runs.load()));
      inv.reply.resolve_null();
      // Closing every window ends the loop.
      for (const std::string& label : sh.windows()) (void)sh.close(label);
    } else {
      return false;
    }
    return true;
  });

  sh.set_setup([](Shell& shell) -> Status {
    WindowOptions main;
    main.label = "main";
    main.url = shell.config().app_url("index.html");
    main.title = "Velmo Online";
    main.inner_size = {900, 560};
    main.resizable = false;
    main.position = Point{-20000, -20000};
    main.visible = false;
    main.focused = false;
    // Records whether window.__VO__ already existed when the window's own init script ran.
    main.init_scripts = {
        "window.__smokeInit = typeof window.__VO__ === 'object' ? 'vo-first' : "
        "'vo-missing';"};
    // A failure returned here makes run() give 101, which main() turns into exit status 1.
    if (Status s = shell.build_window(main); !s) return s;
    return shell.set_window_event_handler("main",
                                          [](WindowEvent) { line("window destroyed main"); });
  });

  // A run that hangs is a failure, not a stuck test.
  std::thread([&sh] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    line("timed out");
    std::fflush(stderr);
    // _Exit ends the process without destructors or stdio flushing, so it works while the main
    // thread hangs; hence the explicit fflush before it.
    std::_Exit(1);
  }).detach();

  int status = sh.run();
  line("exit " + std::to_string(status));
  return status == 0 ? 0 : 1;
}
