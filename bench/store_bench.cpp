// Benchmarks of the content store's hot paths against the unavoidable work on the same bytes:
//   read_file of a 2 KiB, 64 KiB and 4 MiB record  vs  pread of the same range + one ChaCha20 pass;
//   verify_file of the same records                 vs  SHA-256 of the same number of bytes;
//   verify_file of every record of a store on all cores (as the repair verifies: oneTBB's
//   parallel_for), 1,048,576 records of 2 KiB and 512 of 4 MiB (2 GiB each)  vs  the strongest
//   peer here, `openssl dgst -sha256` under `xargs -P<cores>` over the same bytes: the store's
//   pack files, 2 per core, 2 to a process, so that one process per core hashes its share and
//   the peer starts no more processes than it needs. The run prints the part of the peer's time
//   that its start-up takes (the same command over empty files) and the ratio against the peer
//   without it too.
// The packs live in temporary folders (page cache warm after the first pass). Prints the ratios
// after the table.
//
// Run: vo_bench_store [google benchmark flags]. Needs `openssl` on the PATH for the peer.
#include <fcntl.h>
#include <openssl/evp.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "app/store/store.h"
#include "app/store/store_layout.h"
#include "bench/floor.h"
#include "bench/ratio_reporter.h"
#include "bench/synthetic_store.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "vopack/crypto.h"

namespace {

struct Fixture {
  vo::testing::TempDir release, root;
  std::shared_ptr<vo::Store> store;
  int fd = -1;

  Fixture() {
    vo::testing::ReleaseSpec spec;
    spec.packs = {{"base", ""}};
    for (std::size_t size : {std::size_t{2} << 10, std::size_t{64} << 10, std::size_t{4} << 20}) {
      spec.shards.push_back({vo::testing::make_file(name_of(static_cast<std::int64_t>(size)),
                                                    vo::testing::pattern_bytes(size, 7), "base")});
    }
    const auto built = vo::testing::build_release(spec, release.path());
    vo::testing::install_release_files(release.path(), root.path());
    auto catalog = vo::load_catalog(root.path(), built.top);
    if (!catalog) std::abort();
    store = vo::open_store(root.path(), std::move(catalog).value());
    fd = ::open(vo::pack_path(root.path(), "base").c_str(), O_RDONLY);
  }
  ~Fixture() { ::close(fd); }

  const vo::vopack::Rec& rec(std::int64_t size) const {
    return *store->catalog().get(name_of(size));
  }

  static std::string name_of(std::int64_t size) {
    std::string name = "r";
    name += std::to_string(size);
    return name;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReadFile(benchmark::State& state) {
  const vo::vopack::Rec& rec = fixture().rec(state.range(0));
  for (auto _ : state) {
    auto bytes = fixture().store->read_file(rec);
    if (!bytes) state.SkipWithError("read_file failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The unavoidable work: read the range into a fresh buffer, one ChaCha20 pass over it.
void BM_PreadAndChacha(benchmark::State& state) {
  vo::bench::measure_pread_and_chacha(state, fixture().fd, fixture().rec(state.range(0)), "base");
}

void BM_VerifyFile(benchmark::State& state) {
  const vo::vopack::Rec& rec = fixture().rec(state.range(0));
  for (auto _ : state) {
    if (!fixture().store->verify_file(rec)) state.SkipWithError("verify_file failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sha256(benchmark::State& state) {
  std::string buf(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto digest = vo::vopack::crypto::sha256(vo::vopack::crypto::as_bytes(buf));
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

int cores() {
  return tbb::info::default_concurrency();
}

// A store of 2 GiB in records of `record_size` bytes, 2 packs per core, and the list of its pack
// files for xargs.
struct VerifyFixture {
  explicit VerifyFixture(std::size_t record_size)
      : synthetic({(std::size_t{2} << 30) / record_size, record_size,
                   static_cast<std::size_t>(2 * cores())}),
        list(synthetic.pack_files().front().parent_path().parent_path() / "packs.list"),
        empty_list(list.parent_path() / "empty.list") {
    std::ofstream out(list, std::ios::binary), empty(empty_list, std::ios::binary);
    for (std::size_t i = 0; i < synthetic.pack_files().size(); ++i) {
      out << synthetic.pack_files()[i].string() << '\0';
      const auto blank = list.parent_path() / ("empty" + std::to_string(i));
      std::ofstream{blank};
      empty << blank.string() << '\0';
    }
  }
  vo::bench::SyntheticStore synthetic;
  const std::filesystem::path list, empty_list;
};

VerifyFixture& verify_fixture(std::int64_t record_size) {
  static std::map<std::int64_t, std::unique_ptr<VerifyFixture>> made;
  auto& f = made[record_size];
  if (!f) f = std::make_unique<VerifyFixture>(static_cast<std::size_t>(record_size));
  return *f;
}

// Every record of the store verified on all cores, as the repair does.
void BM_VerifyStore(benchmark::State& state) {
  const vo::Store& store = *verify_fixture(state.range(0)).synthetic.store();
  const auto& recs = store.catalog().recs;
  for (auto _ : state) {
    std::atomic<std::size_t> bad{0};
    tbb::parallel_for(std::size_t{0}, recs.size(), [&](std::size_t i) {
      if (!store.verify_file(recs[i])) bad.fetch_add(1, std::memory_order_relaxed);
    });
    if (bad.load() != 0) state.SkipWithError("a record failed verification");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(recs.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(recs.size()) *
                          state.range(0));
}

void run_xargs_dgst(benchmark::State& state, const std::filesystem::path& list) {
  const std::string command = "xargs -0 -n 2 -P " + std::to_string(cores()) + " -a '" +
                              list.string() + "' openssl dgst -sha256 > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
  }
}

// The peer: the same bytes (the pack files) through openssl dgst -sha256 under xargs.
void BM_OpensslDgst(benchmark::State& state) {
  const VerifyFixture& f = verify_fixture(state.range(0));
  run_xargs_dgst(state, f.list);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(f.synthetic.stored_bytes()));
}

// The peer's start-up: the same command over as many empty files.
void BM_OpensslDgstEmpty(benchmark::State& state) {
  run_xargs_dgst(state, verify_fixture(state.range(0)).empty_list);
}

BENCHMARK(BM_ReadFile)->Arg(2 << 10)->Arg(64 << 10)->Arg(4 << 20)->Repetitions(5);
BENCHMARK(BM_PreadAndChacha)->Arg(2 << 10)->Arg(64 << 10)->Arg(4 << 20)->Repetitions(5);
BENCHMARK(BM_VerifyFile)->Arg(2 << 10)->Arg(64 << 10)->Arg(4 << 20)->Repetitions(5);
BENCHMARK(BM_Sha256)->Arg(2 << 10)->Arg(64 << 10)->Arg(4 << 20)->Repetitions(5);
// One pass per repetition; peer and store alternate size by size.
BENCHMARK(BM_VerifyStore)
    ->Arg(2 << 10)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst)
    ->Arg(2 << 10)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgstEmpty)
    ->Arg(2 << 10)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyStore)
    ->Arg(4 << 20)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst)
    ->Arg(4 << 20)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();  // build the release before anything is timed
  vo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime ratios (fastest repetition of each):\n");
  for (const char* size : {"2048", "65536", "4194304"}) {
    const std::string s(size);
    reporter.print_ratio(("read_file / (pread + ChaCha20), " + s + " B (aim <= 1.1)").c_str(),
                         "BM_ReadFile/" + s, "BM_PreadAndChacha/" + s);
    reporter.print_ratio(("verify_file / SHA-256, " + s + " B").c_str(), "BM_VerifyFile/" + s,
                         "BM_Sha256/" + s);
    // Verification reads and deciphers the record, then hashes it: its own floor is the sum.
    const double floor = reporter.best("BM_PreadAndChacha/" + s) + reporter.best("BM_Sha256/" + s);
    if (floor > 0 && reporter.best("BM_VerifyFile/" + s) > 0) {
      std::printf("%-58s %.3f\n",
                  ("verify_file / (pread + ChaCha20 + SHA-256), " + s + " B").c_str(),
                  reporter.best("BM_VerifyFile/" + s) / floor);
    }
  }
  for (const char* size : {"2048", "4194304"}) {
    const std::string s(size);
    reporter.print_ratio(("verify store on " + std::to_string(cores()) + " cores / openssl dgst " +
                          "under xargs, " + s + " B records (aim <= 1.5)")
                             .c_str(),
                         "BM_VerifyStore/" + s, "BM_OpensslDgst/" + s);
  }
  reporter.print_ratio("  openssl dgst start-up / openssl dgst, part of the peer's time",
                       "BM_OpensslDgstEmpty/2048", "BM_OpensslDgst/2048");
  const double startup = reporter.best("BM_OpensslDgstEmpty/2048");
  for (const char* size : {"2048", "4194304"}) {
    const std::string s(size);
    const double ours = reporter.best("BM_VerifyStore/" + s);
    const double peer = reporter.best("BM_OpensslDgst/" + s) - startup;
    if (ours > 0 && peer > 0 && startup > 0) {
      std::printf("%-58s %.3f\n",
                  ("  the same against the peer less its start-up, " + s + " B").c_str(),
                  ours / peer);
    }
  }
  benchmark::Shutdown();
  return 0;
}
