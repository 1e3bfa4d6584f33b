// Benchmarks of building and reading the catalog on synthetic releases in 16 shard files, in one
// run against:
//   - the unavoidable work on the same bytes: inflating and hashing every shard, each shard a
//     task of the worker pool on all cores (the floor of the load), and one after another on
//     one core;
//   - the strongest parallel peer for the load: every shard a task that inflates and hashes it,
//     parses it with simdjson's DOM and reads every value of every entry;
//   - for Catalog::get, std::unordered_map::find over the same names with the same queries;
//   - the same load restricted to one thread (the catalog was built one shard after another on
//     the calling thread before it used the worker pool);
//   - the shard files decoded as a check's shard step decodes them, with and without the catalog
//     build taking what that step decoded;
//   - simdjson's DOM parse (and nlohmann::json's) of the same shard texts, for the JSON side.
// Sizes: 250,000, 1,000,000 and 4,000,000 records (the shuffled and JSON cases at 1,000,000).
// Prints the ratios, the lookup rate and the catalog's memory (resident growth) after the table.
//
// Run: vo_bench_catalog [google benchmark flags]. Writes about 250 MB below $TMPDIR.
#include <libdeflate.h>
#include <malloc.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "bench/ratio_reporter.h"
#include "vopack/catalog.h"
#include "vopack/crypto.h"
#include "vopack/shard.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kShards = 16;
constexpr int kPacks = 64;
constexpr int kStamps = 200;
constexpr std::int64_t kSmall = 250'000, kMain = 1'000'000, kLarge = 4'000'000;

// One set of shard files of the release, with the manifest that names them.
struct ShardSet {
  vo::vopack::Top top;
  std::vector<std::string> files;  // gzip bytes, as on disk
};

struct Release {
  fs::path dir;
  std::size_t records = 0;
  vo::vopack::Top base;            // packs, groups, dirs; no shards
  ShardSet sorted;                 // records listed in name order across all shards
  ShardSet shuffled;               // the same records in random order (main size only)
  std::vector<std::string> texts;  // uncompressed texts of `sorted` (main size only)
  std::vector<std::string> names;  // every record name, sorted (main size only)
  std::size_t alts = 0;            // records with a fallback copy
  std::uint64_t name_bytes = 0;
  std::uint64_t text_bytes = 0;
  std::uint64_t gzip_bytes = 0;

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
std::vector<std::string> make_names(std::mt19937_64& gen, std::size_t records) {
  static const char* const kUi[] = {"icons", "buttons", "frames", "portraits", "fonts"};
  static const char* const kSound[] = {"bgm", "sfx", "voice"};
  std::vector<std::string> names;
  names.reserve(records);
  char buf[128];
  for (std::size_t i = 0; i < records; ++i) {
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

std::unique_ptr<Release> make_release(std::size_t records) {
  const bool main_size = records == kMain;
  auto rel = std::make_unique<Release>();
  rel->records = records;
  rel->dir = fs::temp_directory_path() /
             vo::format("vo_bench_catalog_{}_{}", static_cast<long>(::getpid()), records);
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

  std::vector<std::string> names = make_names(gen, records);
  std::vector<std::string> entries;
  entries.reserve(records);
  std::uint64_t offset = 0;
  for (const std::string& name : names) {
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
  std::vector<std::string> texts;
  rel->sorted = write_shards(*rel, entries, &texts);
  for (const std::string& t : texts) rel->text_bytes += t.size();
  for (const std::string& f : rel->sorted.files) rel->gzip_bytes += f.size();
  if (main_size) {
    rel->texts = std::move(texts);
    rel->names = std::move(names);
    std::shuffle(entries.begin(), entries.end(), gen);
    rel->shuffled = write_shards(*rel, entries, nullptr);
  }
  return rel;
}

Release& release(std::int64_t records) {
  static std::map<std::int64_t, std::unique_ptr<Release>> made;
  auto& rel = made[records];
  if (!rel) rel = make_release(static_cast<std::size_t>(records));
  return *rel;
}

vo::vopack::Catalog load_or_die(const ShardSet& set, const fs::path& dir,
                                vo::vopack::DecodedShards* ahead = nullptr) {
  vo::Result<vo::vopack::Catalog> cat = vo::vopack::Catalog::load(
      set.top, [&](std::string_view id) { return dir / (std::string(id) + ".json.gz"); }, ahead);
  if (!cat) {
    std::fprintf(stderr, "load failed: %s\n", cat.error().c_str());
    std::exit(1);
  }
  return std::move(cat).value();
}

// Runs `body` on the calling thread alone: the worker pool of any load inside it has one thread.
template <class F>
auto on_one_core(F&& body) {
  static tbb::task_arena one(1);
  return one.execute(std::forward<F>(body));
}

// The catalog is destroyed outside the timed part, as the DOMs of the JSON runs are.
void drop(benchmark::State& state, vo::vopack::Catalog& cat) {
  benchmark::DoNotOptimize(cat.recs.data());
  state.PauseTiming();
  { vo::vopack::Catalog gone = std::move(cat); }
  state.ResumeTiming();
}

void run_load(benchmark::State& state, const Release& rel, const ShardSet& set, bool one_core) {
  for (auto _ : state) {
    vo::vopack::Catalog cat = one_core ? on_one_core([&] { return load_or_die(set, rel.dir); })
                                       : load_or_die(set, rel.dir);
    drop(state, cat);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rel.records));
}

void BM_CatalogLoad(benchmark::State& state) {
  const Release& rel = release(state.range(0));
  run_load(state, rel, rel.sorted, false);
}
void BM_CatalogLoadOneCore(benchmark::State& state) {
  const Release& rel = release(state.range(0));
  run_load(state, rel, rel.sorted, true);
}
void BM_CatalogLoadShuffled(benchmark::State& state) {
  const Release& rel = release(kMain);
  run_load(state, rel, rel.shuffled, false);
}
void BM_CatalogLoadShuffledOneCore(benchmark::State& state) {
  const Release& rel = release(kMain);
  run_load(state, rel, rel.shuffled, true);
}

// The inflated text of shard file `file`, in `out` (grown as needed); false when it fails.
bool inflate_into(libdeflate_decompressor* d, const std::string& file, std::string& out) {
  const auto* t = reinterpret_cast<const unsigned char*>(file.data() + file.size() - 4);
  const std::size_t isize = t[0] | t[1] << 8 | t[2] << 16 | std::size_t{t[3]} << 24;
  out.resize(isize);
  std::size_t in_used = 0, out_size = 0;
  return libdeflate_gzip_decompress_ex(d, file.data(), file.size(), out.data(), isize, &in_used,
                                       &out_size) == LIBDEFLATE_SUCCESS &&
         out_size == isize;
}

// The least any reader of these shards must do: inflate each into a buffer of its size and
// hash the text, one shard after another.
void BM_InflateAndHash(benchmark::State& state) {
  const Release& rel = release(state.range(0));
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
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rel.records));
}

// Runs body(i, decompressor, buffer) for every shard of `rel`, each on its own task of the worker
// pool (oneTBB, as the load's), with a decompressor and a text buffer per worker thread that are
// reused from shard to shard: the cheapest way to spread whole shards over the cores.
struct ShardWorker {
  ShardWorker() = default;
  ShardWorker(const ShardWorker&) = delete;
  ShardWorker& operator=(const ShardWorker&) = delete;
  ~ShardWorker() { libdeflate_free_decompressor(d); }
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::string text;
  simdjson::dom::parser parser;
};

template <class Body>
void for_each_shard_on_all_cores(const Release& rel, Body&& body) {
  static tbb::enumerable_thread_specific<ShardWorker> workers;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, rel.sorted.files.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        ShardWorker& w = workers.local();
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i, w);
      },
      tbb::simple_partitioner());
}

// The floor of the load: inflate and hash every shard, each shard a task on all cores.
void BM_InflateAndHashAllCores(benchmark::State& state) {
  const Release& rel = release(state.range(0));
  for (auto _ : state) {
    std::atomic<int> failed = 0;
    for_each_shard_on_all_cores(rel, [&](std::size_t i, ShardWorker& w) {
      if (!inflate_into(w.d, rel.sorted.files[i], w.text)) return void(++failed);
      auto digest = vo::vopack::crypto::sha256(vo::vopack::crypto::as_bytes(w.text));
      benchmark::DoNotOptimize(digest);
    });
    if (failed) state.SkipWithError("inflate failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rel.records));
}

// The strongest peer of the load: every shard a task that inflates and hashes it, parses it with
// simdjson's DOM (one parser per worker thread, reused) and reads every value of every entry
// with its type checked.
void BM_SimdjsonLoadAllCores(benchmark::State& state) {
  const Release& rel = release(state.range(0));
  for (auto _ : state) {
    std::atomic<int> failed = 0;
    std::atomic<std::uint64_t> total = 0;
    for_each_shard_on_all_cores(rel, [&](std::size_t i, ShardWorker& w) {
      std::string& text = w.text;
      simdjson::dom::parser& parser = w.parser;
      if (!inflate_into(w.d, rel.sorted.files[i], text)) return void(++failed);
      auto digest = vo::vopack::crypto::sha256(vo::vopack::crypto::as_bytes(text));
      benchmark::DoNotOptimize(digest);
      // simdjson reads up to SIMDJSON_PADDING bytes past the text: the buffer keeps room for it.
      const std::size_t size = text.size();
      text.reserve(size + simdjson::SIMDJSON_PADDING);
      simdjson::dom::array entries;
      if (parser.parse(text.data(), size, false).get_array().get(entries) != simdjson::SUCCESS) {
        return void(++failed);
      }
      std::uint64_t sum = 0;
      for (simdjson::dom::element entry : entries) {
        simdjson::dom::array fields;
        if (entry.get_array().get(fields) != simdjson::SUCCESS || fields.size() != 11) {
          return void(++failed);
        }
        std::size_t k = 0;
        for (simdjson::dom::element field : fields) {
          if (k == 2 || k == 3 || k == 8 || k == 9) {
            std::uint64_t v = 0;
            if (field.get_uint64().get(v) != simdjson::SUCCESS) return void(++failed);
            sum += v;
          } else {
            std::string_view v;
            if (field.get_string().get(v) != simdjson::SUCCESS) return void(++failed);
            sum += v.size();
          }
          ++k;
        }
      }
      total += sum;
    });
    if (failed) state.SkipWithError("simdjson load failed");
    benchmark::DoNotOptimize(total.load());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rel.records));
}

// A check's shard step: every downloaded shard file is decoded to check it before it is written,
// one after another on the check thread; here it keeps what it decoded for the catalog.
vo::vopack::DecodedShards decode_as_the_shard_step(benchmark::State& state, const ShardSet& set) {
  vo::vopack::DecodedShards decoded(set.top);
  for (std::size_t i = 0; i < set.files.size(); ++i) {
    if (!decoded.decode(set.top.shards[i].id, set.files[i])) state.SkipWithError("decode failed");
  }
  return decoded;
}

void BM_ShardStepDecode(benchmark::State& state) {
  const Release& rel = release(kMain);
  for (auto _ : state) {
    vo::vopack::DecodedShards decoded = decode_as_the_shard_step(state, rel.sorted);
    state.PauseTiming();
    { vo::vopack::DecodedShards gone = std::move(decoded); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rel.records));
}

// The shard step and the catalog build as a check with a new release runs them now: the build
// takes what the step decoded.
void BM_ShardStepThenLoad(benchmark::State& state) {
  const Release& rel = release(kMain);
  for (auto _ : state) {
    vo::vopack::DecodedShards decoded = decode_as_the_shard_step(state, rel.sorted);
    vo::vopack::Catalog cat = load_or_die(rel.sorted, rel.dir, &decoded);
    drop(state, cat);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rel.records));
}

// The same two steps with the step throwing what it decoded away (shard_decode) and the build
// decoding every file again: on one core as they ran before, and with the build on all cores,
// which tells the gain of decoding once from that of the worker pool.
void run_step_then_load_twice(benchmark::State& state, bool one_core) {
  const Release& rel = release(kMain);
  for (auto _ : state) {
    for (std::size_t i = 0; i < rel.sorted.files.size(); ++i) {
      auto entries = vo::vopack::shard_decode(rel.sorted.top.shards[i].id, rel.sorted.files[i]);
      if (!entries) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(entries);
    }
    vo::vopack::Catalog cat = one_core
                                  ? on_one_core([&] { return load_or_die(rel.sorted, rel.dir); })
                                  : load_or_die(rel.sorted, rel.dir);
    drop(state, cat);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rel.records));
}
void BM_ShardStepThenLoadTwiceOneCore(benchmark::State& state) {
  run_step_then_load_twice(state, true);
}
void BM_ShardStepThenLoadTwice(benchmark::State& state) {
  run_step_then_load_twice(state, false);
}

// The JSON side of the load: the pass of the strict reader over each verified shard text that
// Catalog::load makes, every entry delivered with its 11 values (texts as views).
void BM_ShardJsonPass(benchmark::State& state) {
  const Release& rel = release(kMain);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::string& text : rel.texts) {
      vo::Status parsed = vo::vopack::parse_shard("bench", text, [&](const auto& e) {
        sum += e.offset + e.size + e.alt_offset + e.alt_size + e.name.size() + e.pack.size() +
               e.hash.size() + e.kind.size() + e.stamp.size() + e.alt_pack.size() +
               e.alt_hash.size();
      });
      if (!parsed) state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMain);
}

// simdjson's DOM parse of the same texts (padded once, outside the timing, as simdjson needs);
// one parser, reused as its documentation advises.
std::vector<simdjson::padded_string>& padded_texts() {
  static std::vector<simdjson::padded_string> padded = [] {
    std::vector<simdjson::padded_string> out;
    for (const std::string& t : release(kMain).texts) out.emplace_back(t);
    return out;
  }();
  return padded;
}

void BM_SimdjsonDom(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const simdjson::padded_string& text : padded_texts()) {
      simdjson::dom::element doc;
      if (parser.parse(text).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMain);
}

// The same DOM parse, then every entry's 11 values read from the DOM with their types checked:
// what the reader's pass delivers.
void BM_SimdjsonDomAndRead(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const simdjson::padded_string& text : padded_texts()) {
      simdjson::dom::array entries;
      if (parser.parse(text).get_array().get(entries) != simdjson::SUCCESS) {
        state.SkipWithError("parse failed");
        break;
      }
      for (simdjson::dom::element entry : entries) {
        simdjson::dom::array fields;
        if (entry.get_array().get(fields) != simdjson::SUCCESS || fields.size() != 11) {
          state.SkipWithError("not an entry");
          break;
        }
        std::size_t i = 0;
        for (simdjson::dom::element field : fields) {
          const bool number = i == 2 || i == 3 || i == 8 || i == 9;
          if (number) {
            std::uint64_t v = 0;
            if (field.get_uint64().get(v) != simdjson::SUCCESS) state.SkipWithError("bad number");
            sum += v;
          } else {
            std::string_view v;
            if (field.get_string().get(v) != simdjson::SUCCESS) state.SkipWithError("bad text");
            sum += v.size();
          }
          ++i;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMain);
}

void BM_NlohmannParse(benchmark::State& state) {
  const Release& rel = release(kMain);
  for (auto _ : state) {
    std::vector<nlohmann::json> docs;
    docs.reserve(rel.texts.size());
    for (const std::string& text : rel.texts) docs.push_back(nlohmann::json::parse(text));
    benchmark::DoNotOptimize(docs.data());
    state.PauseTiming();
    docs.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMain);
}

// The catalog of the main size and the lookups of both get benchmarks: half existing names, half
// names that are missing but share all but their last byte with existing ones.
const vo::vopack::Catalog& main_catalog() {
  static const vo::vopack::Catalog cat = load_or_die(release(kMain).sorted, release(kMain).dir);
  return cat;
}
const std::vector<std::string>& get_queries() {
  static const std::vector<std::string> queries = [] {
    const Release& rel = release(kMain);
    std::mt19937_64 gen(7);
    std::vector<std::string> out;
    for (int i = 0; i < (1 << 20); ++i) {
      std::string name = rel.names[gen() % rel.names.size()];
      if (i % 2) name.back() = '~';
      out.push_back(std::move(name));
    }
    return out;
  }();
  return queries;
}

template <class Find>
void run_lookups(benchmark::State& state, Find&& find) {
  const std::vector<std::string>& queries = get_queries();
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const vo::vopack::Rec* r = find(queries[i]);
    found += r != nullptr;
    benchmark::DoNotOptimize(r);
    i = (i + 1) & ((1 << 20) - 1);
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

void BM_CatalogGet(benchmark::State& state) {
  const vo::vopack::Catalog& cat = main_catalog();
  run_lookups(state, [&](const std::string& q) { return cat.get(q); });
}

// The hash map peer: std::unordered_map from the catalog's names (views of its own name
// storage) to their records, as a catalog built on a hash map would hold them.
void BM_UnorderedMapFind(benchmark::State& state) {
  static const auto map = [] {
    std::unordered_map<std::string_view, const vo::vopack::Rec*> m;
    m.reserve(main_catalog().recs.size());
    for (const vo::vopack::Rec& r : main_catalog().recs) m[r.name.view()] = &r;
    return m;
  }();
  run_lookups(state, [&](const std::string& q) -> const vo::vopack::Rec* {
    const auto it = map.find(q);
    return it == map.end() ? nullptr : it->second;
  });
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("records")->Arg(kSmall)->Arg(kMain)->Arg(kLarge);
}

BENCHMARK(BM_InflateAndHash)->Apply(sizes)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_InflateAndHashAllCores)
    ->Apply(sizes)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7);
BENCHMARK(BM_SimdjsonLoadAllCores)
    ->ArgName("records")
    ->Arg(kMain)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7);
BENCHMARK(BM_CatalogLoadOneCore)->Apply(sizes)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_CatalogLoad)
    ->Apply(sizes)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7);
BENCHMARK(BM_CatalogLoadShuffledOneCore)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_CatalogLoadShuffled)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ShardStepDecode)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ShardStepThenLoad)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ShardStepThenLoadTwice)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ShardStepThenLoadTwiceOneCore)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_ShardJsonPass)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_SimdjsonDom)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_SimdjsonDomAndRead)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_CatalogGet)->Repetitions(5);
BENCHMARK(BM_UnorderedMapFind)->Repetitions(5);

// The process's resident set and its high-water mark since the last reset, in bytes.
std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// The resident set, in bytes, with the allocator's free memory given back first. The catalog
// keeps its records, names and search in mappings of its own, which the allocator's counts do
// not see: what it holds is the growth of this.
std::size_t resident_bytes() {
  malloc_trim(0);
  return status_bytes("VmRSS:");
}

double growth_mb(std::size_t before, std::size_t after) {
  return after > before ? static_cast<double>(after - before) / 1e6 : 0;
}

struct Memory {
  double catalog_mb = 0;  // resident growth that the loaded catalog holds
  double peak_mb = 0;     // resident set at its highest during the load, over the one before
};

// The memory of one load of `set` (by `load`), measured around it.
template <class Load>
Memory measure_memory(Load&& load) {
  const std::size_t rss_before = resident_bytes();
  const bool peak_known = reset_peak();
  Memory m;
  {
    vo::vopack::Catalog cat = load();
    const std::size_t peak = status_bytes("VmHWM:");
    m.catalog_mb = growth_mb(rss_before, resident_bytes());
    m.peak_mb = peak_known ? growth_mb(rss_before, peak) : 0;
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (std::int64_t n : {kSmall, kMain, kLarge}) {
    const Release& rel = release(n);
    std::printf(
        "release: %zu records (%zu with a fallback), %zu shards, %.1f MB of text, %.1f MB gzip\n",
        rel.records, rel.alts, kShards, static_cast<double>(rel.text_bytes) / 1e6,
        static_cast<double>(rel.gzip_bytes) / 1e6);
  }
  std::printf("worker pool: %d threads\n", tbb::this_task_arena::max_concurrency());

  // Memory of loaded catalogs, and what the load needs on top at its peak.
  const Release& main_rel = release(kMain);
  const Release& large = release(kLarge);
  // One load first, so that the pool's threads and the allocator's arenas exist before the
  // resident set is measured.
  {
    const Release& small = release(kSmall);
    load_or_die(small.sorted, small.dir);
  }
  const Memory main_mem =
      measure_memory([&] { return load_or_die(main_rel.sorted, main_rel.dir); });
  const Memory large_mem = measure_memory([&] { return load_or_die(large.sorted, large.dir); });
  const Memory large_one = measure_memory(
      [&] { return on_one_core([&] { return load_or_die(large.sorted, large.dir); }); });
  double held_mb = 0;
  {
    const std::size_t before = resident_bytes();
    vo::vopack::DecodedShards decoded(large.sorted.top);
    for (std::size_t i = 0; i < large.sorted.files.size(); ++i) {
      if (!decoded.decode(large.sorted.top.shards[i].id, large.sorted.files[i])) std::exit(1);
    }
    held_mb = growth_mb(before, resident_bytes());
  }
  // Name bytes plus the fixed fields (offset, size, hash, pack, stamp, kind: 41 bytes) of every
  // record and fallback record.
  const double payload = static_cast<double>(main_rel.name_bytes) +
                         41.0 * static_cast<double>(main_rel.records + main_rel.alts);

  vo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto at = [](const char* name, std::int64_t n) { return vo::format("{}/records:{}", name, n); };
  std::printf("\naims (medians of the repetitions; in brackets the range of the ratio):\n");
  reporter.print_median_ratio(
      "Catalog::load 1M / inflate+SHA-256 of each shard, all cores (<= 1.5)",
      at("BM_CatalogLoad", kMain), at("BM_InflateAndHashAllCores", kMain));
  reporter.print_median_ratio(
      "Catalog::load 1M / inflate+SHA-256+simdjson reading all, all cores (<= 1.3)",
      at("BM_CatalogLoad", kMain), at("BM_SimdjsonLoadAllCores", kMain));
  reporter.print_median_ratio("Catalog::load 4M / 1M (<= 4.5)", at("BM_CatalogLoad", kLarge),
                              at("BM_CatalogLoad", kMain));
  reporter.print_median_ratio("Catalog::load 1M / 0.25M", at("BM_CatalogLoad", kMain),
                              at("BM_CatalogLoad", kSmall));
  reporter.print_median_ratio("  the floor, 4M / 1M", at("BM_InflateAndHashAllCores", kLarge),
                              at("BM_InflateAndHashAllCores", kMain));
  reporter.print_median_ratio("Catalog::get 1M, half missing / unordered_map::find (<= 1.5)",
                              "BM_CatalogGet", "BM_UnorderedMapFind");
  std::printf("\nratios (fastest repetition of each):\n");
  for (std::int64_t n : {kSmall, kMain, kLarge}) {
    std::printf("%zu records:\n", static_cast<std::size_t>(n));
    reporter.print_ratio("  Catalog::load, all cores / the same load on one core (aim <= 0.5)",
                         at("BM_CatalogLoad", n), at("BM_CatalogLoadOneCore", n));
    reporter.print_ratio("  Catalog::load / inflate+SHA-256 of each shard, all cores",
                         at("BM_CatalogLoad", n), at("BM_InflateAndHashAllCores", n));
    reporter.print_ratio("  Catalog::load, all cores / inflate+SHA-256 on one core",
                         at("BM_CatalogLoad", n), at("BM_InflateAndHash", n));
    reporter.print_ratio("  Catalog::load, one core / inflate+SHA-256 on one core",
                         at("BM_CatalogLoadOneCore", n), at("BM_InflateAndHash", n));
  }
  const std::string inflate = at("BM_InflateAndHash", kMain);
  std::printf("1000000 records, shuffled across the shards:\n");
  reporter.print_ratio("  Catalog::load, all cores / the same load on one core",
                       "BM_CatalogLoadShuffled", "BM_CatalogLoadShuffledOneCore");
  reporter.print_ratio("  Catalog::load, all cores / inflate+SHA-256 on one core",
                       "BM_CatalogLoadShuffled", inflate);
  reporter.print_ratio("  Catalog::load, one core / inflate+SHA-256 on one core",
                       "BM_CatalogLoadShuffledOneCore", inflate);
  std::printf("1000000 records, a check's shard step and catalog build:\n");
  reporter.print_ratio("  step + build taking its decoded shards / the step alone",
                       "BM_ShardStepThenLoad", "BM_ShardStepDecode");
  reporter.print_ratio("  step + build taking its decoded shards / step + build decoding again",
                       "BM_ShardStepThenLoad", "BM_ShardStepThenLoadTwice");
  reporter.print_ratio(
      "  step + build taking its decoded shards / step + one-core build decoding again",
      "BM_ShardStepThenLoad", "BM_ShardStepThenLoadTwiceOneCore");
  std::printf("1000000 records, the JSON side (one core):\n");
  reporter.print_ratio("  the load's JSON pass / simdjson DOM parse", "BM_ShardJsonPass",
                       "BM_SimdjsonDom");
  reporter.print_ratio("  the load's JSON pass / simdjson DOM parse + reading every value",
                       "BM_ShardJsonPass", "BM_SimdjsonDomAndRead");
  reporter.print_ratio("  the load's JSON pass / nlohmann::json parse", "BM_ShardJsonPass",
                       "BM_NlohmannParse");
  if (reporter.best("BM_CatalogGet") > 0) {
    std::printf("%-72s %.2f million/s\n", "Catalog::get lookups (half missing)",
                1e-6 / reporter.best("BM_CatalogGet"));
  }
  reporter.print_ratio("Catalog::get / unordered_map::find", "BM_CatalogGet",
                       "BM_UnorderedMapFind");
  std::printf("%-72s %.1f B\n", "catalog memory per record",
              main_mem.catalog_mb * 1e6 / static_cast<double>(main_rel.records));
  std::printf("%-72s %.1f B\n", "names + fixed fields per record",
              payload / static_cast<double>(main_rel.records));
  std::printf("%-72s %.3f\n", "catalog memory / (names + fixed fields)",
              main_mem.catalog_mb * 1e6 / payload);
  std::printf("%-72s %.0f MB\n", "4000000 records: the catalog's memory", large_mem.catalog_mb);
  std::printf("%-72s %.0f MB\n", "4000000 records: the shards' text",
              static_cast<double>(large.text_bytes) / 1e6);
  std::printf("%-72s %.3f\n", "4000000 records: the catalog's memory / the shards' text",
              large_mem.catalog_mb * 1e6 / static_cast<double>(large.text_bytes));
  std::printf("%-72s %.3f\n", "4000000 records: peak resident growth of a load / the text",
              large_mem.peak_mb * 1e6 / static_cast<double>(large.text_bytes));
  std::printf("%-72s %.0f MB\n", "4000000 records: peak resident growth of a load, all cores",
              large_mem.peak_mb);
  std::printf("%-72s %.0f MB\n", "4000000 records: peak resident growth of a load, one core",
              large_one.peak_mb);
  std::printf("%-72s %.0f MB\n", "4000000 records: held by the shard step's decoded shards",
              held_mb);
  benchmark::Shutdown();
  return 0;
}
