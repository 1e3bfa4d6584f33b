// Builds releases for tests: packs enciphered with the build's deployment secret, gzip shard
// index files named by their content, a manifest signed with the demo deployment's manifest key,
// and latest.json, laid out as the patch server and the seed folder hold them:
//   <out>/latest.json  <out>/manifest.json  <out>/manifest.json.sig
//   <out>/index/<id>.json.gz  <out>/packs/<name>.vop
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vopack/manifest.h"

namespace vo::testing {

// One stored file. `alt_pack` non-empty gives it a fallback copy with `alt_content`.
struct ReleaseFile {
  std::string name;
  std::string content;
  std::string pack;
  std::string kind = "u";
  std::string stamp;
  std::string alt_pack;
  std::string alt_content;
};

// A stored file of `content` in `pack`, of kind "u", without stamp or fallback copy.
ReleaseFile make_file(std::string name, std::string content, std::string pack);

// `size` bytes that depend on `seed` and look random (so that a moved or flipped byte shows).
std::string pattern_bytes(std::size_t size, unsigned seed);

struct ReleasePack {
  std::string name;
  std::string group;  // "" for base content
};

struct ReleaseSpec {
  std::uint64_t seq = 1;
  std::string build = "b1";
  std::string live = "https://velmo.example";
  std::string asset_base = "https://cdn.velmo.example/assets";
  std::map<std::string, std::string> dirs;
  std::vector<ReleasePack> packs;
  std::vector<std::vector<ReleaseFile>> shards;  // files in shard order
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> maps;
  // Bytes of filler between records inside a pack (not part of any record).
  std::uint64_t gap = 7;
};

struct BuiltRelease {
  vopack::Top top;
  std::string manifest;   // the manifest bytes as signed
  std::string signature;  // the signature file text
  std::string latest;     // latest.json
};

// Writes the release into `out` (created as needed) and returns what it wrote.
BuiltRelease build_release(const ReleaseSpec& spec, const std::filesystem::path& out);

// Copies a built release's packs and shard files into a content store at `root`
// (<root>/packs, <root>/state/index), as an installed store holds them.
void install_release_files(const std::filesystem::path& release, const std::filesystem::path& root);

// The gzip form of `text` (one member) at the given compression level.
std::string gzip(std::string_view text, int level = 6);

}  // namespace vo::testing
