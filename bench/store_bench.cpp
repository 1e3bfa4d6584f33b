// Benchmarks of the content store's hot paths against the unavoidable work on the same bytes:
//   read_file of a 64 KiB and a 4 MiB record  vs  pread of the same range + one EVP ChaCha20 pass;
//   verify_file of the same records          vs  SHA-256 of the same number of bytes.
// The pack lives in a temporary folder (page cache warm after the first pass). Prints the ratios
// after the table.
//
// Run: vo_bench_store [google benchmark flags]. Single-threaded.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "app/store/state_files.h"
#include "app/store/store.h"
#include "bench/floor.h"
#include "bench/ratio_reporter.h"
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
    for (std::size_t size : {std::size_t{64} << 10, std::size_t{4} << 20}) {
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

BENCHMARK(BM_ReadFile)->Arg(64 << 10)->Arg(4 << 20)->Repetitions(5);
BENCHMARK(BM_PreadAndChacha)->Arg(64 << 10)->Arg(4 << 20)->Repetitions(5);
BENCHMARK(BM_VerifyFile)->Arg(64 << 10)->Arg(4 << 20)->Repetitions(5);
BENCHMARK(BM_Sha256)->Arg(64 << 10)->Arg(4 << 20)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();  // build the release before anything is timed
  vo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime ratios (fastest repetition of each):\n");
  for (const char* size : {"65536", "4194304"}) {
    const std::string s(size);
    reporter.print_ratio(("read_file / (pread + ChaCha20), " + s + " B (aim <= 1.1)").c_str(),
                         "BM_ReadFile/" + s, "BM_PreadAndChacha/" + s);
    reporter.print_ratio(("verify_file / SHA-256, " + s + " B").c_str(), "BM_VerifyFile/" + s,
                         "BM_Sha256/" + s);
  }
  benchmark::Shutdown();
  return 0;
}
