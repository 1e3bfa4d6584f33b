// A synthetic installed content store of many records for the benchmarks: pack files enciphered
// with the build's deployment secret, gzip shard files in state/index and the manifest that names
// them, opened with open_store. Records get names shaped like a game's paths (sorted, so the
// catalog keeps the shard order) and are spread round-robin over the packs.
//
// When `records` × `record_size` fits a pack region of `pack_bytes` per pack, every record has
// bytes of its own and the right digest, so verify_file passes. Otherwise the records of a pack
// overlap inside its region (enough for reads; their digests are then left zero and verify_file
// fails): a catalog of a million 256 KiB files needs no 256 GB of packs.
//
// Built on the calling thread (the packs in parallel on oneTBB); used read-only afterwards.
#pragma once

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/store/store.h"
#include "app/store/store_layout.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "vopack/crypto.h"
#include "vopack/pack_cipher.h"

namespace vo::bench {

struct SyntheticSpec {
  std::size_t records = 0;
  std::size_t record_size = 0;
  std::size_t packs = 1;
  std::uint64_t pack_bytes = 0;  // the most bytes of one pack; 0: as many as its records need
  std::size_t shards = 16;
};

class SyntheticStore {
 public:
  explicit SyntheticStore(const SyntheticSpec& spec) : spec_(spec) {
    make_names();
    layout();
    write_packs();
    write_shards();
    auto catalog = load_catalog(root_.path(), top_);
    if (!catalog) {
      std::fprintf(stderr, "synthetic store: %s\n", catalog.error().c_str());
      std::abort();
    }
    store_ = open_store(root_.path(), std::move(catalog).value());
  }

  const std::shared_ptr<Store>& store() const { return store_; }
  // Every record's name, in catalog order.
  const std::vector<std::string>& names() const { return names_; }
  // The pack files, in pack order, and the bytes they hold together.
  const std::vector<std::filesystem::path>& pack_files() const { return pack_files_; }
  std::uint64_t stored_bytes() const { return stored_bytes_; }
  // Whether every record has bytes of its own (and so its digest).
  bool distinct() const { return distinct_; }

 private:
  struct Placement {
    std::uint32_t pack = 0;
    std::uint64_t offset = 0;
  };

  static std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
    x += 0x9e3779b97f4a7c15;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
    x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
    return x ^ (x >> 31);
  }

  void make_names() {
    static const char* const kAreas[] = {"assets/maps2/world_",    "assets/ui/hud/panel_",
                                         "assets/sfx/combat/hit_", "assets/units/knight_",
                                         "assets/effects/spell_",  "assets/lang/strings_"};
    static const char* const kExts[] = {".webp", ".png", ".ogg", ".webp", ".png", ".txt"};
    names_.reserve(spec_.records);
    char buf[96];
    for (std::size_t i = 0; i < spec_.records; ++i) {
      const std::uint64_t r = mix(i);
      const std::size_t area = r % 6;
      std::snprintf(buf, sizeof buf, "%s%03u/%08zu%s", kAreas[area],
                    static_cast<unsigned>((r >> 8) % 500), i, kExts[area]);
      names_.emplace_back(buf);
    }
    std::sort(names_.begin(), names_.end());
  }

  void layout() {
    const std::size_t per_pack = (spec_.records + spec_.packs - 1) / spec_.packs;
    const std::uint64_t need = std::uint64_t{per_pack} * spec_.record_size;
    region_ = spec_.pack_bytes == 0 || need <= spec_.pack_bytes ? need : spec_.pack_bytes;
    distinct_ = region_ == need;
    const std::uint64_t slots = region_ / spec_.record_size;
    placements_.resize(spec_.records);
    for (std::size_t i = 0; i < spec_.records; ++i) {
      const std::uint64_t slot = (i / spec_.packs) % slots;
      placements_[i] = {static_cast<std::uint32_t>(i % spec_.packs), slot * spec_.record_size};
    }
    for (std::size_t p = 0; p < spec_.packs; ++p) {
      top_.packs[pack_name(p)] = {region_, std::string(64, '0'), ""};
    }
    top_.format = 3;
    top_.live = "http://127.0.0.1:9";
    top_.asset_base = "http://127.0.0.1:9/cdn";
    hashes_.assign(spec_.records, {});
  }

  static std::string pack_name(std::size_t p) { return vo::format("pack_{}", 100 + p); }

  // Fills each pack with bytes of its own, digests its records (when they are distinct) and
  // enciphers it.
  void write_packs() {
    std::filesystem::create_directories(root_.path() / "packs");
    pack_files_.resize(spec_.packs);
    std::vector<std::vector<std::size_t>> records_of(spec_.packs);
    if (distinct_) {
      for (std::size_t i = 0; i < spec_.records; ++i) records_of[placements_[i].pack].push_back(i);
    }
    tbb::parallel_for(std::size_t{0}, spec_.packs, [&](std::size_t p) {
      std::string bytes(region_, '\0');
      for (std::uint64_t at = 0; at + 8 <= region_; at += 8) {
        const std::uint64_t w = mix(p << 40 ^ at);
        std::memcpy(bytes.data() + at, &w, 8);
      }
      for (std::size_t i : records_of[p]) {
        const auto digest = vopack::crypto::sha256(vopack::crypto::as_bytes(
            std::string_view(bytes).substr(placements_[i].offset, spec_.record_size)));
        std::copy_n(digest.begin(), 16, hashes_[i].begin());
      }
      auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
      if (!vopack::crypt_at(vopack::pack_key(pack_name(p)), 0, {data, bytes.size()})) std::abort();
      pack_files_[p] = pack_path(root_.path(), pack_name(p));
      testing::write_file(pack_files_[p], bytes);
    });
    stored_bytes_ = region_ * spec_.packs;
  }

  void write_shards() {
    const std::size_t per = (spec_.records + spec_.shards - 1) / spec_.shards;
    for (std::size_t first = 0; first < spec_.records; first += per) {
      const std::size_t end = std::min(spec_.records, first + per);
      json::Writer w;
      w.begin_array();
      for (std::size_t i = first; i < end; ++i) {
        w.begin_array().string(names_[i]).string(pack_name(placements_[i].pack));
        w.number(placements_[i].offset).number(std::uint64_t{spec_.record_size});
        w.string(hex_digits(hashes_[i])).string("u").string("").string("");
        w.number(std::uint64_t{0}).number(std::uint64_t{0}).string("").end_array();
      }
      w.end_array();
      const std::string text = std::move(w).text();
      const std::string id =
          hex_digits(vopack::crypto::sha256(vopack::crypto::as_bytes(text))).substr(0, 32);
      testing::write_file(root_.path() / "state" / "index" / (id + ".json.gz"),
                          testing::gzip(text, 1));
      top_.shards.push_back({id, static_cast<std::uint32_t>(end - first)});
    }
  }

  const SyntheticSpec spec_;
  testing::TempDir root_;
  vopack::Top top_;
  std::vector<std::string> names_;
  std::vector<Placement> placements_;
  std::vector<std::array<std::uint8_t, 16>> hashes_;
  std::uint64_t region_ = 0;  // bytes of each pack
  bool distinct_ = true;
  std::vector<std::filesystem::path> pack_files_;
  std::uint64_t stored_bytes_ = 0;
  std::shared_ptr<Store> store_;
};

}  // namespace vo::bench
