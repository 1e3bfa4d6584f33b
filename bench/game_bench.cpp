// Benchmarks of the game's content server against the unavoidable work on the same bytes:
//   serve_scheme_request of a stored 4 KiB and 256 KiB file  vs  pread of the record + one EVP
//   ChaCha20 pass (the floor); and the same request through scheme_handler, which adds the
//   request's own thread.
// The pack lives in a temporary folder (page cache warm after the first pass); nothing goes to the
// network. Prints requests per second in the table (items_per_second) and the ratios after it.
//
// Run: vo_bench_game [google benchmark flags]. Single-threaded.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "app/game/forward.h"
#include "app/game/scheme_server.h"
#include "app/hd/hd_state.h"
#include "app/store/state_files.h"
#include "app/store/store.h"
#include "bench/floor.h"
#include "bench/ratio_reporter.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "vopack/crypto.h"
#include "vopack/pack_cipher.h"

namespace {

struct Fixture {
  vo::testing::TempDir release, root;
  std::shared_ptr<vo::Game> game;
  vo::game::GameSource source;
  int fd = -1;

  Fixture() {
    vo::testing::ReleaseSpec spec;
    spec.live = "http://127.0.0.1:9";
    spec.asset_base = "http://127.0.0.1:9/cdn";
    spec.packs = {{"base", ""}};
    for (std::size_t size : {std::size_t{4} << 10, std::size_t{256} << 10}) {
      spec.shards.push_back({vo::testing::make_file(name_of(static_cast<std::int64_t>(size)),
                                                    vo::testing::pattern_bytes(size, 7), "base")});
    }
    const auto built = vo::testing::build_release(spec, release.path());
    vo::testing::install_release_files(release.path(), root.path());
    auto catalog = vo::load_catalog(root.path(), built.top);
    auto client = vo::net::HttpClient::create();
    if (!catalog || !client) std::abort();
    game = std::make_shared<vo::Game>(vo::Game{vo::open_store(root.path(), std::move(*catalog)),
                                               std::make_shared<vo::Hd>(0), *client});
    source = [g = game] { return g; };
    fd = ::open(vo::pack_path(root.path(), "base").c_str(), O_RDONLY);
  }
  ~Fixture() { ::close(fd); }

  const vo::vopack::Rec& rec(std::int64_t size) const {
    return *game->store->catalog().get(name_of(size));
  }
  vo::shell::SchemeRequest request(std::int64_t size) const {
    vo::shell::SchemeRequest r;
    r.method = "GET";
    r.uri = vo::game::game_origin() + "/" + name_of(size);
    r.headers = {{"Accept", "*/*"}};
    return r;
  }

  static std::string name_of(std::int64_t size) { return "data/r" + std::to_string(size); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ServeSchemeRequest(benchmark::State& state) {
  const vo::shell::SchemeRequest request = fixture().request(state.range(0));
  for (auto _ : state) {
    std::size_t got = 0;
    vo::shell::SchemeResponder responder(
        [&got](vo::shell::SchemeResponse r) { got = r.status == 200 ? r.body.size() : 0; });
    vo::game::serve_scheme_request(fixture().source, request, responder);
    if (got != static_cast<std::size_t>(state.range(0))) state.SkipWithError("wrong answer");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same request with its own thread, as the webview's requests arrive.
void BM_SchemeHandler(benchmark::State& state) {
  const vo::shell::SchemeRequest request = fixture().request(state.range(0));
  for (auto _ : state) {
    std::promise<std::size_t> done;
    vo::shell::SchemeResponder responder(
        [&done](vo::shell::SchemeResponse r) { done.set_value(r.body.size()); });
    vo::game::scheme_handler(fixture().source, request, responder);
    if (done.get_future().get() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("wrong answer");
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The unavoidable work: read the record into a fresh buffer, one ChaCha20 pass over it.
void BM_PreadAndChacha(benchmark::State& state) {
  vo::bench::measure_pread_and_chacha(state, fixture().fd, fixture().rec(state.range(0)), "base");
}

BENCHMARK(BM_ServeSchemeRequest)->Arg(4 << 10)->Arg(256 << 10)->Repetitions(5);
BENCHMARK(BM_SchemeHandler)->Arg(4 << 10)->Arg(256 << 10)->Repetitions(5);
BENCHMARK(BM_PreadAndChacha)->Arg(4 << 10)->Arg(256 << 10)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  unsetenv("VO_TEST");  // no test log line per request
  benchmark::Initialize(&argc, argv);
  fixture();  // build the release before anything is timed
  vo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime ratios (fastest repetition of each):\n");
  for (const char* size : {"4096", "262144"}) {
    const std::string s(size);
    reporter.print_ratio(("serve_scheme_request / (pread + ChaCha20), " + s + " B").c_str(),
                         "BM_ServeSchemeRequest/" + s, "BM_PreadAndChacha/" + s);
    reporter.print_ratio(("scheme_handler / (pread + ChaCha20), " + s + " B").c_str(),
                         "BM_SchemeHandler/" + s, "BM_PreadAndChacha/" + s);
  }
  benchmark::Shutdown();
  return 0;
}
