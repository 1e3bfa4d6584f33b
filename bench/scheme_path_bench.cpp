// The content server's real path, for stored 2 KiB files picked at random from a catalog of
// 1,000,000 records, one requester at a time and with 15 at once, in two ways:
//   - engine: no page. Requests go into the GTK shell on its main thread as its WebKit adapter
//     hands them over, to the launcher's scheme handler, each on a thread of the application's
//     thread group; each answer comes back to the main thread through the shell, is made into
//     WebKit's response by the adapter, and its body stream is read as WebKit reads it (8 KiB
//     asynchronous reads on the main loop). A requester asks again once its answer has been read.
//   - page: a page in a real webview keeps 1 or 15 fetches in flight.
// Rounds of 1 and 15 requesters alternate. Prints, for each, the time per request (the fastest
// round and the median), the main thread's processor time per request (engine), and the
// throughput with 15 requesters against one requester's.
//
// Run: xvfb-run -a vo_bench_scheme_path [rounds] [engine|page]   (default 7 rounds, both ways).
// Needs a display (Xvfb).
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/game/forward.h"
#include "app/game/scheme_server.h"
#include "app/hd/hd_state.h"
#include "base/thread_group.h"
#include "bench/synthetic_store.h"
#include "shell/engine.h"
#include "shell/gtk/gtk_scheme.h"
#include "shell/shell.h"

namespace {

constexpr std::size_t kRecords = 1'000'000;
constexpr std::size_t kFileSize = 2048;
constexpr std::size_t kNames = 4096;  // distinct files asked for, in turn
constexpr int kEngineRound = 20'000;  // requests per engine round
constexpr int kPageRound = 6'000;     // requests per page round

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Requesters without a page: each keeps one request in flight through the shell's engine.
class EngineDriver {
 public:
  EngineDriver(vo::shell::ShellEngine& engine, std::vector<vo::shell::SchemeRequest> requests)
      : engine_(engine), requests_(std::move(requests)) {}

  // Runs one round of `count` requests with `requesters` in flight, then calls `done` with the
  // microseconds per request and the main thread's processor microseconds per request. Main
  // thread.
  void round(int requesters, int count, std::function<void(double, double)> done) {
    left_ = count;
    count_ = count;
    done_ = std::move(done);
    start_ = std::chrono::steady_clock::now();
    cpu_start_ = thread_cpu_us();
    for (int i = 0; i < requesters; ++i) ask();
  }

 private:
  struct Read {
    EngineDriver* driver;
    GInputStream* stream;
    char buffer[8192];
  };

  void ask() {
    if (left_ == 0) {
      if (in_flight_ == 0) finish();
      return;
    }
    --left_;
    ++in_flight_;
    vo::shell::SchemeRequest request = requests_[next_++ % requests_.size()];
    vo::shell::SchemeResponder responder([this](vo::shell::SchemeResponse response) {
      auto shared = std::make_shared<vo::shell::SchemeResponse>(std::move(response));
      engine_.post_main([this, shared] { take(std::move(*shared)); });
    });
    engine_.scheme_request("velmo", std::move(request), std::move(responder));
  }

  // What WebKit does with an answer: its response, then its body read to the end.
  void take(vo::shell::SchemeResponse response) {
    if (response.status != 200) std::abort();
    GInputStream* body = nullptr;
    WebKitURISchemeResponse* made =
        vo::shell::webkit_response_of(std::move(response), nullptr, &body);
    g_object_unref(made);
    auto* read = new Read{this, body, {}};
    read_more(read);
  }

  static void read_more(Read* read) {
    g_input_stream_read_async(
        read->stream, read->buffer, sizeof read->buffer, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer p) {
          auto* r = static_cast<Read*>(p);
          const gssize n = g_input_stream_read_finish(r->stream, result, nullptr);
          if (n > 0) {
            read_more(r);
            return;
          }
          g_object_unref(r->stream);
          EngineDriver* driver = r->driver;
          delete r;
          --driver->in_flight_;
          driver->ask();
        },
        read);
  }

  void finish() {
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_)
            .count();
    const double cpu = thread_cpu_us() - cpu_start_;
    done_(us / count_, cpu / count_);
  }

  vo::shell::ShellEngine& engine_;
  const std::vector<vo::shell::SchemeRequest> requests_;
  std::size_t next_ = 0;
  int left_ = 0, count_ = 0, in_flight_ = 0;
  std::chrono::steady_clock::time_point start_;
  double cpu_start_ = 0;
  std::function<void(double, double)> done_;
};

const char* kPage = R"(<!doctype html><html><body><script>
(async () => {
  const names = await (await fetch('/__bench/names')).json();
  const per = %PER%, rounds = %ROUNDS%;
  let next = 0;
  const one = async () => {
    const r = await fetch(names[next++ % names.length]);
    const b = await r.arrayBuffer();
    if (r.status !== 200 || b.byteLength !== %SIZE%) throw new Error('bad answer ' + r.status);
  };
  const run = async (loops) => {
    let left = per;
    const start = performance.now();
    await Promise.all(Array.from({length: loops}, async () => {
      while (left > 0) { left--; await one(); }
    }));
    return (performance.now() - start) * 1000 / per;
  };
  const out = {one: [], fifteen: []};
  try {
    await run(1); await run(15);  // warm-up
    for (let i = 0; i < rounds; i++) {
      out.one.push(await run(1));
      out.fifteen.push(await run(15));
    }
  } catch (e) { out.error = String(e); }
  await fetch('/__bench/report', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>)";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

void print_line(const char* what, const std::vector<double>& one,
                const std::vector<double>& fifteen) {
  std::printf(
      "%-8s 1 requester: %7.1f us per request (median %7.1f); 15 requesters: %7.1f us "
      "(median %7.1f)\n",
      what, best(one), median(one), best(fifteen), median(fifteen));
  std::printf("%-8s throughput with 15 requesters / with 1 (aim >= 3): %.2f (medians %.2f)\n", what,
              best(one) / best(fifteen), median(one) / median(fifteen));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string only = argc > 2 ? argv[2] : "";
  unsetenv("VO_TEST");  // no test log line per request
  setenv("GDK_BACKEND", "x11", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);

  vo::bench::SyntheticStore synthetic({kRecords, kFileSize, 16, std::uint64_t{64} << 20});
  auto client = vo::net::HttpClient::create();
  if (!client) return 1;
  auto game = std::make_shared<vo::Game>(
      vo::Game{synthetic.store(), std::make_shared<vo::Hd>(0), *client, vo::StopSignal()});
  const vo::game::GameSource source = [game] { return game; };

  std::mt19937_64 gen(42);
  std::vector<vo::shell::SchemeRequest> requests;
  std::string names = "[";
  for (std::size_t i = 0; i < kNames; ++i) {
    const std::string& name = synthetic.names()[gen() % kRecords];
    vo::shell::SchemeRequest r;
    r.window = "game";
    r.method = "GET";
    r.uri = vo::game::game_origin() + "/" + name;
    // What WebKit sends with a fetch.
    r.headers = {{"Accept", "*/*"},
                 {"Referer", vo::game::game_origin() + "/oyna"},
                 {"Origin", vo::game::game_origin()},
                 {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15"}};
    requests.push_back(std::move(r));
    names += (i ? ",\"/" : "\"/") + name + "\"";
  }
  names += "]";
  const std::string page =
      replace_all(replace_all(replace_all(kPage, "%PER%", std::to_string(kPageRound)), "%ROUNDS%",
                              std::to_string(rounds)),
                  "%SIZE%", std::to_string(kFileSize));

  vo::shell::ShellConfig config;
  config.app_name = "scheme path bench";
  config.bundle_id = "org.velmo.scheme-path-bench";
  std::unique_ptr<vo::shell::Shell> shell = vo::shell::make_platform_shell(config);
  auto* engine = dynamic_cast<vo::shell::ShellEngine*>(shell.get());
  if (engine == nullptr) return 1;
  vo::ThreadGroup threads;
  const vo::StartThread start = threads.starter();
  std::string report;
  (void)shell->register_scheme(
      "velmo", [&](vo::shell::SchemeRequest request, vo::shell::SchemeResponder responder) {
        const std::string path = vo::game::split_uri(request.uri)->raw_path;
        if (!path.starts_with("/__bench/")) {
          // As the launcher registers its handler.
          vo::game::scheme_handler(source, std::move(request), std::move(responder), start);
          return;
        }
        vo::shell::SchemeResponse r;
        r.headers = {{"Content-Type", "text/html"}};
        if (path == "/__bench/page") r.body = page;
        if (path == "/__bench/names") r.body = names;
        if (path == "/__bench/report") {
          report = request.body;
          shell->post_main([&] { (void)shell->close("game"); });
        }
        responder.respond(std::move(r));
      });

  EngineDriver driver(*engine, requests);
  std::vector<double> one, fifteen, cpu_one, cpu_fifteen;
  int round = only == "page" ? 2 * rounds : -2;  // two rounds of warm-up
  std::function<void()> next_round = [&] {
    if (round == 2 * rounds) {
      if (only == "engine") {
        shell->exit(0);
        return;
      }
      vo::shell::WindowOptions w;
      w.label = "game";
      w.url = vo::game::game_origin() + "/__bench/page";
      w.title = "bench";
      w.inner_size = {320, 200};
      w.position = vo::shell::Point{-20000, -20000};
      w.visible = false;
      w.focused = false;
      if (!shell->build_window(w)) shell->exit(1);
      return;
    }
    const int requesters = (round + 2) % 2 == 0 ? 1 : 15;
    driver.round(requesters, kEngineRound, [&, requesters](double us, double cpu) {
      if (round >= 0) {
        (requesters == 1 ? one : fifteen).push_back(us);
        (requesters == 1 ? cpu_one : cpu_fifteen).push_back(cpu);
      }
      ++round;
      shell->post_main(next_round);
    });
  };
  shell->set_setup([&](vo::shell::Shell&) -> vo::Status {
    next_round();
    return {};
  });
  const int status = shell->run();
  threads.close_and_join(std::chrono::seconds(10));

  std::printf("stored %zu B files, catalog of %zu records, %d rounds of each\n", kFileSize,
              kRecords, rounds);
  print_line("engine", one, fifteen);
  std::printf(
      "engine   main thread's processor time per request: %.1f us (1 requester), %.1f us "
      "(15)\n",
      median(cpu_one), median(cpu_fifteen));
  const nlohmann::json got = nlohmann::json::parse(report, nullptr, false);
  if (got.is_discarded() || got.contains("error") || !got.contains("one")) {
    std::printf("page     no report: %s\n", report.c_str());
    return 1;
  }
  print_line("page", got["one"].get<std::vector<double>>(),
             got["fifteen"].get<std::vector<double>>());
  return status;
}
