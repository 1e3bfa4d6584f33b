/*
 * Turns a release description into the files of a release, in an order set by what each part needs
 * from the one before. Shard entries record offsets, so file contents are appended to in-memory
 * pack images while the shard indexes are written. Only then are the packs complete and can be
 * enciphered and hashed, and the manifest, which holds the pack digests and shard ids, comes after
 * both and is signed last. A separate step copies the packs and indexes into the layout of an
 * installed store.
 */
#include "tests/support/release_builder.h"

#include <libdeflate.h>

#include <random>
#include <stdexcept>

#include "base/json_writer.h"
#include "base/text.h"
#include "tests/support/test_support.h"
#include "vopack/crypto.h"
#include "vopack/pack_cipher.h"

namespace vo::testing {

namespace fs = std::filesystem;

ReleaseFile make_file(std::string name, std::string content, std::string pack) {
  ReleaseFile f;
  f.name = std::move(name);
  f.content = std::move(content);
  f.pack = std::move(pack);
  return f;
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 rng(seed);
  // Keeps the low byte of each draw; the standard fixes mt19937's sequence, so a seed gives the
  // same bytes on every platform.
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string gzip(std::string_view text, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (c == nullptr) throw std::runtime_error("gzip: no compressor");
  // The bound covers the worst case for this input size, and the string is cut to the real length
  // afterwards.
  std::string out(libdeflate_gzip_compress_bound(c, text.size()), '\0');
  const size_t n = libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  if (n == 0) throw std::runtime_error("gzip: compression failed");
  out.resize(n);
  return out;
}

namespace {

// Plain bytes of one pack as records are appended to it.
struct PackImage {
  std::string plain;
  std::uint64_t gap = 0;
  // Appends `content` after a filler gap; returns its offset.
  std::uint64_t add(const std::string& content) {
    // The filler also precedes the first record: with a gap of 7, a 5-byte record lands at 7 and
    // the next one at 7 + 5 + 7 = 19.
    plain.append(gap, '#');
    const std::uint64_t offset = plain.size();
    plain += content;
    return offset;
  }
};

// Hex of the first 16 bytes of the SHA-256, taken over the plain content, not the enciphered
// bytes.
std::string hash16_hex(const std::string& content) {
  const auto digest = vopack::crypto::sha256(vopack::crypto::as_bytes(content));
  return hex_digits(std::span(digest.data(), 16));
}

// One entry of a shard index file, in its field order.
void write_entry(json::Writer& w, const ReleaseFile& f, std::uint64_t offset,
                 std::uint64_t alt_offset) {
  w.begin_array();
  w.string(f.name).string(f.pack).number(offset).number(std::uint64_t{f.content.size()});
  w.string(hash16_hex(f.content)).string(f.kind).string(f.stamp).string(f.alt_pack);
  w.number(alt_offset).number(std::uint64_t{f.alt_content.size()});
  // Written as "" when there is no fallback copy, so that the entry keeps its eleven elements.
  w.string(f.alt_pack.empty() ? "" : hash16_hex(f.alt_content));
  w.end_array();
}

// Needs the finished images and a digest for each pack in the spec; a pack missing from either map
// makes at() throw.
std::string manifest_json(const ReleaseSpec& spec, const std::map<std::string, PackImage>& images,
                          const std::vector<std::pair<std::string, std::uint32_t>>& shards,
                          const std::map<std::string, std::string>& digests) {
  json::Writer w;
  w.begin_object();
  w.key("format").number(std::uint64_t{3});
  w.key("seq").number(spec.seq);
  w.key("build").string(spec.build);
  w.key("created").string("test");
  w.key("live").string(spec.live);
  w.key("asset_base").string(spec.asset_base);
  w.key("dirs").begin_object();
  for (const auto& [dir, stamp] : spec.dirs) w.key(dir).string(stamp);
  w.end_object();
  w.key("packs").begin_object();
  for (const auto& p : spec.packs) {
    w.key(p.name).begin_array();
    // The plain size also serves as the stored size, because packs are enciphered in place without
    // changing length.
    w.number(std::uint64_t{images.at(p.name).plain.size()}).string(digests.at(p.name));
    w.string(p.group).end_array();
  }
  w.end_object();
  w.key("shards").begin_array();
  // Shards are listed in the order of the spec, each with its number of files.
  for (const auto& [id, count] : shards) {
    w.begin_array().string(id).number(std::uint64_t{count}).end_array();
  }
  w.end_array();
  w.key("groups").begin_array();
  for (const auto& g : spec.groups) w.string(g);
  w.end_array();
  w.key("maps").begin_object();
  for (const auto& [map, groups] : spec.maps) {
    w.key(map).begin_array();
    for (const auto& g : groups) w.string(g);
    w.end_array();
  }
  w.end_object();
  w.end_object();
  // The final newline is part of the bytes that get signed.
  return std::move(w).text() + "\n";
}

}  // namespace

BuiltRelease build_release(const ReleaseSpec& spec, const fs::path& out) {
  std::map<std::string, PackImage> images;
  // Images exist only for packs the spec declares, so a file that names another pack makes at()
  // throw below.
  for (const auto& p : spec.packs) images[p.name].gap = spec.gap;

  std::vector<std::pair<std::string, std::uint32_t>> shard_refs;
  for (const auto& shard : spec.shards) {
    json::Writer w;
    w.begin_array();
    for (const auto& f : shard) {
      // The content goes in before its fallback copy, so if both name the same pack, the copy
      // follows directly after another gap.
      const std::uint64_t offset = images.at(f.pack).add(f.content);
      const std::uint64_t alt_offset =
          f.alt_pack.empty() ? 0 : images.at(f.alt_pack).add(f.alt_content);
      write_entry(w, f, offset, alt_offset);
    }
    w.end_array();
    const std::string json = std::move(w).text();
    const auto digest = vopack::crypto::sha256(vopack::crypto::as_bytes(json));
    // The id comes from the JSON before compression, so the gzip level has no influence on it.
    // Shards with equal entries share one id and one index file.
    const std::string id = hex_digits(digest).substr(0, 32);
    write_file(out / "index" / (id + ".json.gz"), gzip(json));
    shard_refs.emplace_back(id, static_cast<std::uint32_t>(shard.size()));
  }

  std::map<std::string, std::string> digests;
  for (auto& [name, image] : images) {
    // Enciphers a copy; the image keeps its plain bytes. The key depends on the pack's name, so a
    // pack file cannot simply be renamed.
    std::string stored = image.plain;
    auto* data = reinterpret_cast<std::uint8_t*>(stored.data());
    if (!vopack::crypt_at(vopack::pack_key(name), 0, {data, stored.size()})) {
      throw std::runtime_error("pack too large");
    }
    // This digest covers the enciphered bytes as they lie on disk, unlike the hashes in the shard
    // entries.
    digests[name] = hex_digits(vopack::crypto::sha256(vopack::crypto::as_bytes(stored)));
    write_file(out / "packs" / (name + ".vop"), stored);
  }

  BuiltRelease built;
  built.manifest = manifest_json(spec, images, shard_refs, digests);
  // Signs the exact manifest text, so it must not change between here and the write below.
  built.signature = sign_with_manifest_key(built.manifest);
  // Reading the manifest back with the vopack reader stops the build if the writer above and that
  // reader disagree on the format.
  auto top = vopack::read_top(built.manifest);
  if (!top) throw std::runtime_error("built manifest does not read: " + top.error());
  built.top = std::move(top).value();
  json::Writer latest;
  latest.begin_object();
  latest.key("format").number(std::uint64_t{1});
  latest.key("seq").number(spec.seq);
  latest.key("build").string(spec.build);
  latest.key("manifest").string("manifest.json");
  latest.key("sig").string("manifest.json.sig");
  // Byte length of the manifest, final newline included.
  latest.key("size").number(std::uint64_t{built.manifest.size()});
  latest.end_object();
  built.latest = std::move(latest).text();
  write_file(out / "manifest.json", built.manifest);
  write_file(out / "manifest.json.sig", built.signature);
  write_file(out / "latest.json", built.latest);
  return built;
}

void install_release_files(const fs::path& release, const fs::path& root) {
  fs::create_directories(root / "packs");
  // The parent folders must exist first, since fs::copy creates at most the last folder of the
  // target path.
  fs::create_directories(root / "state" / "index");
  // Files of the same name are replaced, while others already in the store stay. The manifest, its
  // signature and latest.json are not copied.
  const auto options = fs::copy_options::overwrite_existing | fs::copy_options::recursive;
  fs::copy(release / "packs", root / "packs", options);
  fs::copy(release / "index", root / "state" / "index", options);
}

}  // namespace vo::testing
