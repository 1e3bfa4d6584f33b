// Benchmarks of building and reading the catalog on a synthetic release of 1,000,000 records in
// 16 shard files, measured against the unavoidable work on the same bytes (inflating and hashing
// every shard) and against parsing the same shard texts into an nlohmann::json DOM. Prints the
// ratios, the lookup rate and the catalog's memory per record after the table.
//
// Run: vo_bench_catalog [google benchmark flags]. Single-threaded.
#include <libdeflate.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "bench/ratio_reporter.h"
#include "vopack/catalog.h"
#include "vopack/crypto.h"
#include "vopack/shard.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecords = 1'000'000;
constexpr std::size_t kShards = 16;
constexpr int kPacks = 64;
constexpr int kStamps = 200;

// One set of shard files of the release, with the manifest that names them.
struct ShardSet {
  vo::vopack::Top top;
  std::vector<std::string> files;  // gzip bytes, as on disk
};

struct Release {
  fs::path dir;
  vo::vopack::Top base;            // packs, groups, dirs; no shards
  ShardSet sorted;                 // records listed in name order across all shards
  ShardSet shuffled;               // the same records in random order
  std::vector<std::string> texts;  // uncompressed texts of `sorted`
  std::vector<std::string> names;  // every record name, sorted
  std::size_t alts = 0;            // records with a fallback copy
  std::uint64_t name_bytes = 0;
  std::uint64_t text_bytes = 0;

  ~Release() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string gzip(std::string_view text) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_gzip_compress_bound(c, text.size()), '\0');
  out.resize(libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::string random_hex(std::mt19937_64& gen) {
  std::uint8_t b[16];
  for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(gen());
  return vo::hex_digits(b);
}

// Paths shaped like a game's: map tiles (kind 'a'), interface images, sounds, data documents.
std::vector<std::string> make_names(std::mt19937_64& gen) {
  static const char* const kUi[] = {"icons", "buttons", "frames", "portraits", "fonts"};
  static const char* const kSound[] = {"bgm", "sfx", "voice"};
  std::vector<std::string> names;
  names.reserve(kRecords);
  char buf[128];
  for (std::size_t i = 0; i < kRecords; ++i) {
    const unsigned r = static_cast<unsigned>(gen() % 100);
    if (r < 45) {
      std::snprintf(buf, sizeof buf, "assets/maps2/map_%04u/tile_%06zu.webp",
                    static_cast<unsigned>(gen() % 800), i);
    } else if (r < 75) {
      std::snprintf(buf, sizeof buf, "assets/ui/%s/item_%07zu@2x.png", kUi[gen() % 5], i);
    } else if (r < 90) {
      std::snprintf(buf, sizeof buf, "assets/sound/%s/clip_%07zu.ogg", kSound[gen() % 3], i);
    } else {
      std::snprintf(buf, sizeof buf, "data/tables/%08x_%zu.json", static_cast<unsigned>(gen()), i);
    }
    names.emplace_back(buf);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Splits `entries` (JSON texts of FileEntry arrays) into kShards shard files below `dir`.
ShardSet write_shards(const Release& rel, const std::vector<std::string>& entries,
                      std::vector<std::string>* texts) {
  ShardSet set;
  set.top = rel.base;
  const std::size_t per = (entries.size() + kShards - 1) / kShards;
  for (std::size_t s = 0; s < kShards; ++s) {
    std::string text = "[\n";
    const std::size_t end = std::min(entries.size(), (s + 1) * per);
    for (std::size_t i = s * per; i < end; ++i) {
      text += entries[i];
      text += i + 1 < end ? ",\n" : "\n";
    }
    text += "]\n";
    const std::string id =
        vo::hex_digits(vo::vopack::crypto::sha256(vo::vopack::crypto::as_bytes(text)))
            .substr(0, 32);
    std::string file = gzip(text);
    std::ofstream(rel.dir / (id + ".json.gz"), std::ios::binary) << file;
    set.top.shards.push_back({id, static_cast<std::uint32_t>(end - s * per)});
    set.files.push_back(std::move(file));
    if (texts) texts->push_back(std::move(text));
  }
  return set;
}

std::unique_ptr<Release> make_release() {
  auto rel = std::make_unique<Release>();
  rel->dir = fs::temp_directory_path() / ("vo_bench_catalog_" + std::to_string(::getpid()));
  fs::create_directories(rel->dir);
  std::mt19937_64 gen(20240517);

  for (int g = 0; g < 16; ++g) rel->base.groups.push_back(vo::format("group{}", g));
  for (int p = 0; p < kPacks; ++p) {
    rel->base.packs[vo::format("pack_{}", 100 + p)] = {
        1u << 30, std::string(64, '0'), p % 4 == 0 ? "" : vo::format("group{}", p % 16)};
  }
  rel->base.dirs = {{"assets/maps2", "2024.05.17-m1"}, {"assets/ui", "2024.05.17-u1"}};
  std::vector<std::string> stamps;
  for (int s = 0; s < kStamps; ++s)
    stamps.push_back(vo::format("2024.{}.{}-r{}", s % 12, s, s * 7));

  rel->names = make_names(gen);
  std::vector<std::string> entries;
  entries.reserve(kRecords);
  std::uint64_t offset = 0;
  for (const std::string& name : rel->names) {
    rel->name_bytes += name.size();
    const std::uint64_t size = 200 + gen() % 60000;
    const bool tile = name.starts_with("assets/maps2/");
    const bool alt = gen() % 10 == 0;
    rel->alts += alt;
    entries.push_back(vo::format(R"(["{}","pack_{}",{},{},"{}","{}","{}","{}",{},{},"{}"])", name,
                                 100 + gen() % kPacks, offset, size, random_hex(gen),
                                 tile ? "a" : "f", stamps[gen() % kStamps],
                                 alt ? vo::format("pack_{}", 100 + gen() % kPacks) : "",
                                 alt ? offset / 2 : 0, alt ? size : 0, alt ? random_hex(gen) : ""));
    offset += size;
  }
  rel->sorted = write_shards(*rel, entries, &rel->texts);
  for (const std::string& t : rel->texts) rel->text_bytes += t.size();
  std::shuffle(entries.begin(), entries.end(), gen);
  rel->shuffled = write_shards(*rel, entries, nullptr);
  return rel;
}

Release& release() {
  static std::unique_ptr<Release> rel = make_release();
  return *rel;
}

vo::vopack::Catalog load_or_die(const ShardSet& set) {
  const fs::path dir = release().dir;
  vo::Result<vo::vopack::Catalog> cat = vo::vopack::Catalog::load(
      set.top, [&](std::string_view id) { return dir / (std::string(id) + ".json.gz"); });
  if (!cat) {
    std::fprintf(stderr, "load failed: %s\n", cat.error().c_str());
    std::exit(1);
  }
  return std::move(cat).value();
}

// The catalog is destroyed outside the timed part, as the DOM of the nlohmann run is.
void run_load(benchmark::State& state, const ShardSet& set) {
  for (auto _ : state) {
    vo::vopack::Catalog cat = load_or_die(set);
    benchmark::DoNotOptimize(cat.recs.data());
    state.PauseTiming();
    { vo::vopack::Catalog drop = std::move(cat); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_CatalogLoad(benchmark::State& state) {
  run_load(state, release().sorted);
}
void BM_CatalogLoadShuffled(benchmark::State& state) {
  run_load(state, release().shuffled);
}

// The least any reader of these shards must do: inflate each into a buffer of its size and
// hash the text.
void BM_InflateAndHash(benchmark::State& state) {
  const Release& rel = release();
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    for (const std::string& file : rel.sorted.files) {
      const auto* t = reinterpret_cast<const unsigned char*>(file.data() + file.size() - 4);
      const std::size_t isize = t[0] | t[1] << 8 | t[2] << 16 | std::size_t{t[3]} << 24;
      auto out = std::make_unique_for_overwrite<char[]>(isize);
      std::size_t in_used = 0, out_size = 0;
      if (libdeflate_gzip_decompress_ex(d, file.data(), file.size(), out.get(), isize, &in_used,
                                        &out_size) != LIBDEFLATE_SUCCESS) {
        state.SkipWithError("inflate failed");
        break;
      }
      auto digest =
          vo::vopack::crypto::sha256({reinterpret_cast<const std::uint8_t*>(out.get()), out_size});
      benchmark::DoNotOptimize(digest);
    }
  }
  libdeflate_free_decompressor(d);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_NlohmannParse(benchmark::State& state) {
  const Release& rel = release();
  for (auto _ : state) {
    std::vector<nlohmann::json> docs;
    docs.reserve(rel.texts.size());
    for (const std::string& text : rel.texts) docs.push_back(nlohmann::json::parse(text));
    benchmark::DoNotOptimize(docs.data());
    state.PauseTiming();
    docs.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_CatalogGet(benchmark::State& state) {
  const Release& rel = release();
  static const vo::vopack::Catalog cat = load_or_die(rel.sorted);
  // Half existing names, half names that are missing but share long prefixes with existing ones.
  std::mt19937_64 gen(7);
  std::vector<std::string> queries;
  for (int i = 0; i < (1 << 20); ++i) {
    std::string name = rel.names[gen() % rel.names.size()];
    if (i % 2) name.back() = '~';
    queries.push_back(std::move(name));
  }
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const vo::vopack::Rec* r = cat.get(queries[i]);
    found += r != nullptr;
    benchmark::DoNotOptimize(r);
    i = (i + 1) & ((1 << 20) - 1);
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_InflateAndHash)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_CatalogLoad)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_CatalogLoadShuffled)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_CatalogGet)->Repetitions(3);

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Release& rel = release();
  std::printf(
      "release: %zu records (%zu with a fallback), %zu shards, %.1f MB of text, %.1f MB "
      "gzip\n",
      kRecords, rel.alts, kShards, static_cast<double>(rel.text_bytes) / 1e6, [&] {
        double n = 0;
        for (const auto& f : rel.sorted.files) n += static_cast<double>(f.size());
        return n / 1e6;
      }());

  // Memory of a loaded catalog: heap in use with it, minus before it (its Top included).
  const std::size_t before = heap_in_use();
  std::size_t catalog_bytes = 0;
  {
    vo::vopack::Catalog cat = load_or_die(rel.sorted);
    catalog_bytes = heap_in_use() - before;
  }
  // Name bytes plus the fixed fields (offset, size, hash, pack, stamp, kind: 41 bytes) of every
  // record and fallback record.
  const double payload =
      static_cast<double>(rel.name_bytes) + 41.0 * static_cast<double>(kRecords + rel.alts);

  vo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nratios (fastest repetition of each):\n");
  reporter.print_ratio("Catalog::load / inflate+SHA-256 (aim <= 2.0)", "BM_CatalogLoad",
                       "BM_InflateAndHash");
  reporter.print_ratio("Catalog::load / nlohmann::json parse (aim <= 0.5)", "BM_CatalogLoad",
                       "BM_NlohmannParse");
  reporter.print_ratio("Catalog::load of shuffled shards / inflate+SHA-256",
                       "BM_CatalogLoadShuffled", "BM_InflateAndHash");
  if (reporter.best("BM_CatalogGet") > 0) {
    std::printf("%-58s %.2f million/s\n", "Catalog::get lookups (half missing)",
                1e-6 / reporter.best("BM_CatalogGet"));
  }
  std::printf("%-58s %.1f B\n", "catalog memory per record",
              static_cast<double>(catalog_bytes) / kRecords);
  std::printf("%-58s %.1f B\n", "names + fixed fields per record", payload / kRecords);
  std::printf("%-58s %.3f\n", "catalog memory / (names + fixed fields)",
              static_cast<double>(catalog_bytes) / payload);
  benchmark::Shutdown();
  return 0;
}
