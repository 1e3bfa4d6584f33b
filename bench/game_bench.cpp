// Benchmarks of the game's content server against the unavoidable work on the same bytes:
//   serve_scheme_request of stored 2 KiB and 256 KiB files, each picked at random from a catalog
//   of 1,000,000 records  vs  the unavoidable work of a request: the record's lookup
//   (Catalog::get of its name), pread of its bytes and one EVP ChaCha20 pass (the cipher fetched
//   once and a kept context); the same without the lookup; and the same requests through
//   scheme_handler, which adds the request's own thread (bench/scheme_path_bench.cpp measures the
//   whole path through the shell).
// The packs live in a temporary folder (page cache warm after the first pass); nothing goes to
// the network. Prints requests per second in the table (items_per_second) and the ratios after it.
//
// Run: vo_bench_game [google benchmark flags]. Single-threaded.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/game/forward.h"
#include "app/game/scheme_server.h"
#include "app/hd/hd_state.h"
#include "app/store/store.h"
#include "bench/floor.h"
#include "bench/ratio_reporter.h"
#include "bench/synthetic_store.h"
#include "vopack/pack_cipher.h"

namespace {

constexpr std::size_t kRecords = 1'000'000;
constexpr std::size_t kPacks = 16;
constexpr std::size_t kAsked = 1 << 14;  // distinct requests, asked in turn

// A running game on a catalog of kRecords files of one size, and the records it is asked for.
struct Fixture {
  explicit Fixture(std::size_t size)
      : synthetic({kRecords, size, kPacks, std::uint64_t{64} << 20}) {
    auto client = vo::net::HttpClient::create();
    if (!client) std::abort();
    game = std::make_shared<vo::Game>(
        vo::Game{synthetic.store(), std::make_shared<vo::Hd>(0), *client, vo::StopSignal()});
    source = [g = game] { return g; };
    const vo::vopack::Catalog& catalog = synthetic.store()->catalog();
    for (std::size_t p = 0; p < kPacks; ++p) {
      fds.push_back(::open(synthetic.pack_files()[p].c_str(), O_RDONLY));
      keys.push_back(vo::vopack::pack_key(catalog.pack_names[p]));
    }
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i < kAsked; ++i) {
      const std::string& name = synthetic.names()[gen() % kRecords];
      vo::shell::SchemeRequest r;
      r.method = "GET";
      r.uri = vo::game::game_origin() + "/" + name;
      r.headers = {{"Accept", "*/*"}};
      requests.push_back(std::move(r));
      asked.push_back(catalog.get(name));
      names.push_back(name);
    }
  }
  ~Fixture() {
    for (int fd : fds) ::close(fd);
  }

  vo::bench::SyntheticStore synthetic;
  std::shared_ptr<vo::Game> game;
  vo::game::GameSource source;
  std::vector<int> fds;                   // per pack
  std::vector<vo::vopack::PackKey> keys;  // per pack
  std::vector<vo::shell::SchemeRequest> requests;
  std::vector<const vo::vopack::Rec*> asked;  // the record of each request
  std::vector<std::string> names;             // the store path of each request
};

Fixture& fixture(std::int64_t size) {
  static std::map<std::int64_t, std::unique_ptr<Fixture>> made;
  auto& f = made[size];
  if (!f) f = std::make_unique<Fixture>(static_cast<std::size_t>(size));
  return *f;
}

void BM_ServeSchemeRequest(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    std::size_t got = 0;
    vo::shell::SchemeResponder responder(
        [&got](vo::shell::SchemeResponse r) { got = r.status == 200 ? r.body.size() : 0; });
    vo::game::serve_scheme_request(f.source, f.requests[i], responder);
    if (got != static_cast<std::size_t>(state.range(0))) state.SkipWithError("wrong answer");
    i = (i + 1) % kAsked;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same requests with their own threads, as the webview's requests arrive.
void BM_SchemeHandler(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    std::promise<std::size_t> done;
    vo::shell::SchemeResponder responder(
        [&done](vo::shell::SchemeResponse r) { done.set_value(r.body.size()); });
    vo::game::scheme_handler(f.source, f.requests[i], responder, vo::start_detached);
    if (done.get_future().get() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("wrong answer");
    }
    i = (i + 1) % kAsked;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The unavoidable work: read each asked record into a fresh buffer, one ChaCha20 pass over it.
void BM_PreadAndChacha(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  vo::bench::Floor floor;
  std::size_t i = 0;
  for (auto _ : state) {
    const vo::vopack::Rec& rec = *f.asked[i];
    const std::string buf =
        floor.pread_and_chacha(f.fds[rec.pack], rec.offset, rec.size, f.keys[rec.pack]);
    if (buf.size() != rec.size) state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
    i = (i + 1) % kAsked;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The unavoidable work of a request: find the record by its name, read it into a fresh buffer,
// one ChaCha20 pass over it.
void BM_LookupPreadAndChacha(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  const vo::vopack::Catalog& catalog = f.synthetic.store()->catalog();
  vo::bench::Floor floor;
  std::size_t i = 0;
  for (auto _ : state) {
    const vo::vopack::Rec* rec = catalog.get(f.names[i]);
    if (rec == nullptr) {
      state.SkipWithError("not found");
      break;
    }
    const std::string buf =
        floor.pread_and_chacha(f.fds[rec->pack], rec->offset, rec->size, f.keys[rec->pack]);
    if (buf.size() != rec->size) state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
    i = (i + 1) % kAsked;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Catalog::get alone over random names of the catalog, against the plain binary search over the
// same sorted records (each step reads the name of a record at a random place in memory).
std::vector<std::string_view> lookup_names(const Fixture& f) {
  std::vector<std::string_view> names;
  std::mt19937_64 gen(7);
  for (std::size_t i = 0; i < (std::size_t{1} << 18); ++i) {
    names.push_back(f.synthetic.names()[gen() % kRecords]);
  }
  return names;
}

const vo::vopack::Rec* plain_search(const vo::vopack::RecList& recs, std::string_view name) {
  if (recs.empty()) return nullptr;
  std::size_t base = 0, size = recs.size();
  while (size > 1) {
    const std::size_t half = size / 2, mid = base + half;
    if (!(recs[mid].name.view() > name)) base = mid;
    size -= half;
  }
  return recs[base].name.view() == name ? &recs[base] : nullptr;
}

template <typename Get>
void measure_get(benchmark::State& state, Get get) {
  const Fixture& f = fixture(2 << 10);
  static const std::vector<std::string_view> names = lookup_names(f);
  std::size_t i = 0;
  for (auto _ : state) {
    const vo::vopack::Rec* rec = get(f.synthetic.store()->catalog(), names[i]);
    if (rec == nullptr) state.SkipWithError("not found");
    benchmark::DoNotOptimize(rec);
    i = (i + 1) % names.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CatalogGet(benchmark::State& state) {
  measure_get(state, [](const vo::vopack::Catalog& c, std::string_view n) { return c.get(n); });
}

void BM_PlainSearch(benchmark::State& state) {
  measure_get(state, [](const vo::vopack::Catalog& c, std::string_view n) {
    return plain_search(c.recs, n);
  });
}

// A simpler layout for comparison: the plain search over a separate contiguous table of the
// names' places (pointer and size), so that a step reads no record.
void BM_PlainSearchOverNameTable(benchmark::State& state) {
  static const std::vector<std::string_view> table = [] {
    std::vector<std::string_view> t;
    for (const auto& r : fixture(2 << 10).synthetic.store()->catalog().recs) {
      t.push_back(r.name.view());
    }
    return t;
  }();
  measure_get(state, [](const vo::vopack::Catalog& c, std::string_view n) {
    std::size_t base = 0, size = table.size();
    while (size > 1) {
      const std::size_t half = size / 2, mid = base + half;
      if (!(table[mid] > n)) base = mid;
      size -= half;
    }
    return table[base] == n ? &c.recs[base] : nullptr;
  });
}

// The same ratio measured in pairs, so that a busy machine slows both sides alike: blocks of
// requests served in turn with blocks of the floor's work (lookup + pread + ChaCha20) on other
// records of the same kind, the order swapped from pair to pair; the median of the blocks'
// ratios.
double paired_ratio(std::int64_t size, int pairs) {
  const Fixture& f = fixture(size);
  const vo::vopack::Catalog& catalog = f.synthetic.store()->catalog();
  constexpr std::size_t kBlock = 256;
  vo::bench::Floor floor;
  std::size_t next = 0;
  auto serve_block = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < kBlock; ++k, next = (next + 1) % kAsked) {
      std::size_t got = 0;
      vo::shell::SchemeResponder responder(
          [&got](vo::shell::SchemeResponse r) { got = r.status == 200 ? r.body.size() : 0; });
      vo::game::serve_scheme_request(f.source, f.requests[next], responder);
      if (got != static_cast<std::size_t>(size)) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto floor_block = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < kBlock; ++k, next = (next + 1) % kAsked) {
      const vo::vopack::Rec* rec = catalog.get(f.names[next]);
      const std::string buf =
          floor.pread_and_chacha(f.fds[rec->pack], rec->offset, rec->size, f.keys[rec->pack]);
      if (buf.size() != rec->size) std::abort();
      benchmark::DoNotOptimize(buf.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (int p = 0; p < pairs; ++p) {
    double served = 0, floored = 0;
    if (p % 2 == 0) {
      served = serve_block();
      floored = floor_block();
    } else {
      floored = floor_block();
      served = serve_block();
    }
    ratios.push_back(served / floored);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

BENCHMARK(BM_CatalogGet)->Repetitions(5);
BENCHMARK(BM_PlainSearchOverNameTable)->Repetitions(5);
BENCHMARK(BM_PlainSearch)->Repetitions(5);
BENCHMARK(BM_PreadAndChacha)->Arg(2 << 10)->Arg(256 << 10)->Repetitions(5);
BENCHMARK(BM_LookupPreadAndChacha)->Arg(2 << 10)->Arg(256 << 10)->Repetitions(5);
BENCHMARK(BM_ServeSchemeRequest)->Arg(2 << 10)->Arg(256 << 10)->Repetitions(5);
BENCHMARK(BM_SchemeHandler)->Arg(2 << 10)->Arg(256 << 10)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  unsetenv("VO_TEST");  // no test log line per request
  benchmark::Initialize(&argc, argv);
  vo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime ratios (fastest repetition of each; catalog of %zu records):\n", kRecords);
  for (const char* size : {"2048", "262144"}) {
    const std::string s(size);
    reporter.print_ratio(
        ("serve_scheme_request / (lookup + pread + ChaCha20), " + s + " B (aim <= 1.3)").c_str(),
        "BM_ServeSchemeRequest/" + s, "BM_LookupPreadAndChacha/" + s);
    reporter.print_ratio(("serve_scheme_request / (pread + ChaCha20), " + s + " B").c_str(),
                         "BM_ServeSchemeRequest/" + s, "BM_PreadAndChacha/" + s);
    reporter.print_ratio(("scheme_handler / (pread + ChaCha20), " + s + " B").c_str(),
                         "BM_SchemeHandler/" + s, "BM_PreadAndChacha/" + s);
  }
  if (reporter.best("BM_ServeSchemeRequest/2048") > 0) {
    std::printf("%-58s %.3f\n",
                "  the same in pairs of blocks (median of 2000), 2048 B (aim <= 1.3)",
                paired_ratio(2 << 10, 2000));
  }
  reporter.print_ratio("Catalog::get / plain binary search over the records", "BM_CatalogGet",
                       "BM_PlainSearch");
  reporter.print_ratio("Catalog::get / plain search over a table of name places", "BM_CatalogGet",
                       "BM_PlainSearchOverNameTable");
  benchmark::Shutdown();
  return 0;
}
