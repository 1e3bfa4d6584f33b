#include "tests/support/release_builder.h"

#include <libdeflate.h>

#include <random>
#include <stdexcept>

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
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string gzip(std::string_view text, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (c == nullptr) throw std::runtime_error("gzip: no compressor");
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
    plain.append(gap, '#');
    const std::uint64_t offset = plain.size();
    plain += content;
    return offset;
  }
};

std::string hash16_hex(const std::string& content) {
  const auto digest = vopack::crypto::sha256(vopack::crypto::as_bytes(content));
  return hex_digits(std::span(digest.data(), 16));
}

void append_entry(std::string& json, const ReleaseFile& f, std::uint64_t offset,
                  std::uint64_t alt_offset) {
  auto str = [&](const std::string& s) {
    append_json_string(json, s);
    json.push_back(',');
  };
  auto num = [&](std::uint64_t v, bool last = false) {
    json += std::to_string(v);
    if (!last) json.push_back(',');
  };
  json.push_back('[');
  str(f.name);
  str(f.pack);
  num(offset);
  num(f.content.size());
  str(hash16_hex(f.content));
  str(f.kind);
  str(f.stamp);
  str(f.alt_pack);
  num(alt_offset);
  num(f.alt_content.size());
  append_json_string(json, f.alt_pack.empty() ? "" : hash16_hex(f.alt_content));
  json.push_back(']');
}

std::string manifest_json(const ReleaseSpec& spec, const std::map<std::string, PackImage>& images,
                          const std::vector<std::pair<std::string, std::uint32_t>>& shards,
                          const std::map<std::string, std::string>& digests) {
  std::string j = "{\"format\":3,\"seq\":" + std::to_string(spec.seq) + ",\"build\":";
  append_json_string(j, spec.build);
  j += ",\"created\":\"test\",\"live\":";
  append_json_string(j, spec.live);
  j += ",\"asset_base\":";
  append_json_string(j, spec.asset_base);
  j += ",\"dirs\":{";
  bool first = true;
  for (const auto& [k, v] : spec.dirs) {
    if (!first) j += ",";
    first = false;
    append_json_string(j, k);
    j += ":";
    append_json_string(j, v);
  }
  j += "},\"packs\":{";
  first = true;
  for (const auto& p : spec.packs) {
    if (!first) j += ",";
    first = false;
    append_json_string(j, p.name);
    j += ":[" + std::to_string(images.at(p.name).plain.size()) + ",";
    append_json_string(j, digests.at(p.name));
    j += ",";
    append_json_string(j, p.group);
    j += "]";
  }
  j += "},\"shards\":[";
  first = true;
  for (const auto& [id, count] : shards) {
    if (!first) j += ",";
    first = false;
    j += "[\"" + id + "\"," + std::to_string(count) + "]";
  }
  j += "],\"groups\":[";
  first = true;
  for (const auto& g : spec.groups) {
    if (!first) j += ",";
    first = false;
    append_json_string(j, g);
  }
  j += "],\"maps\":{";
  first = true;
  for (const auto& [m, groups] : spec.maps) {
    if (!first) j += ",";
    first = false;
    append_json_string(j, m);
    j += ":[";
    for (size_t i = 0; i < groups.size(); ++i) {
      if (i) j += ",";
      append_json_string(j, groups[i]);
    }
    j += "]";
  }
  return j + "}}\n";
}

}  // namespace

BuiltRelease build_release(const ReleaseSpec& spec, const fs::path& out) {
  std::map<std::string, PackImage> images;
  for (const auto& p : spec.packs) images[p.name].gap = spec.gap;

  std::vector<std::pair<std::string, std::uint32_t>> shard_refs;
  for (const auto& shard : spec.shards) {
    std::string json = "[";
    for (const auto& f : shard) {
      const std::uint64_t offset = images.at(f.pack).add(f.content);
      const std::uint64_t alt_offset =
          f.alt_pack.empty() ? 0 : images.at(f.alt_pack).add(f.alt_content);
      if (json.size() > 1) json += ",";
      append_entry(json, f, offset, alt_offset);
    }
    json += "]";
    const auto digest = vopack::crypto::sha256(vopack::crypto::as_bytes(json));
    const std::string id = hex_digits(digest).substr(0, 32);
    write_file(out / "index" / (id + ".json.gz"), gzip(json));
    shard_refs.emplace_back(id, static_cast<std::uint32_t>(shard.size()));
  }

  std::map<std::string, std::string> digests;
  for (auto& [name, image] : images) {
    std::string stored = image.plain;
    auto* data = reinterpret_cast<std::uint8_t*>(stored.data());
    if (!vopack::crypt_at(vopack::pack_key(name), 0, {data, stored.size()})) {
      throw std::runtime_error("pack too large");
    }
    digests[name] = hex_digits(vopack::crypto::sha256(vopack::crypto::as_bytes(stored)));
    write_file(out / "packs" / (name + ".vop"), stored);
  }

  BuiltRelease built;
  built.manifest = manifest_json(spec, images, shard_refs, digests);
  built.signature = sign_with_manifest_key(built.manifest);
  auto top = vopack::read_top(built.manifest);
  if (!top) throw std::runtime_error("built manifest does not read: " + top.error());
  built.top = std::move(top).value();
  built.latest = "{\"format\":1,\"seq\":" + std::to_string(spec.seq) + ",\"build\":";
  append_json_string(built.latest, spec.build);
  built.latest += ",\"manifest\":\"manifest.json\",\"sig\":\"manifest.json.sig\",\"size\":" +
                  std::to_string(built.manifest.size()) + "}";
  write_file(out / "manifest.json", built.manifest);
  write_file(out / "manifest.json.sig", built.signature);
  write_file(out / "latest.json", built.latest);
  return built;
}

void install_release_files(const fs::path& release, const fs::path& root) {
  fs::create_directories(root / "packs");
  fs::create_directories(root / "state" / "index");
  const auto options = fs::copy_options::overwrite_existing | fs::copy_options::recursive;
  fs::copy(release / "packs", root / "packs", options);
  fs::copy(release / "index", root / "state" / "index", options);
}

}  // namespace vo::testing
