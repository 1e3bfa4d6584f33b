// The two documents that describe a release: the manifest (Top) and the patch server's version
// document latest.json (Latest), with their element types PackInfo and ShardRef.
//
// The readers are strict (see json_reader.h): every field is required, with its exact JSON type,
// and nothing is defaulted; unknown keys are skipped. Semantic checks (format 3, digest shapes,
// known group names) are left to the code that uses the values. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/result.h"

namespace vo::vopack {

// The largest manifest and manifest signature this launcher takes, from the patch server, the seed
// content or state/current.bin: far above what a real one holds (the manifest lists packs,
// groups and shards but no file records; a minisign signature is a few hundred bytes) and far
// below what would hurt when a server sends without end.
inline constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxSignatureBytes = 64 * 1024;

// One pack file: [size on disk, SHA-256 of the stored file in lowercase hex, group name or ""].
struct PackInfo {
  std::uint64_t size = 0;
  std::string sha256;
  std::string group;
  bool operator==(const PackInfo&) const = default;
};

// One shard index file: [shard id (32 lowercase hex digits), record count].
// The count only sizes a reservation; it is never compared with the real number of entries.
struct ShardRef {
  std::string id;
  std::uint32_t count = 0;
  bool operator==(const ShardRef&) const = default;
};

// The manifest. Maps are ordered by key bytes; the order of `packs` is the catalog's pack order.
struct Top {
  std::uint32_t format = 0;
  std::uint64_t seq = 0;
  std::string build;
  std::string created;
  std::string live;
  std::string asset_base;
  // The maps look up by any text (std::less<>), so a lookup needs no copy of its key.
  std::map<std::string, std::string, std::less<>> dirs;
  std::map<std::string, PackInfo, std::less<>> packs;
  std::vector<ShardRef> shards;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>, std::less<>> maps;
  bool operator==(const Top&) const = default;
};

// The version document latest.json. `format` and `size` are required and not interpreted.
struct Latest {
  std::uint32_t format = 0;
  std::uint64_t seq = 0;
  std::string build;
  std::string manifest;
  std::string sig;
  std::uint64_t size = 0;
  bool operator==(const Latest&) const = default;
};

// Reads the whole buffer as one Top (then only whitespace). The error is the JSON reader's text;
// callers add their own prefix.
Result<Top> read_top(std::string_view bytes);

// Reads the whole buffer as one Latest (then only whitespace).
Result<Latest> read_latest(std::string_view bytes);

// Element readers for documents that embed these types; they read one value from `r`.
bool read_pack_info(json::Reader& r, PackInfo& out);
bool read_shard_ref(json::Reader& r, ShardRef& out);

// A list of strings, and a map of string keys whose later duplicates replace earlier ones; the
// building blocks of the documents above and of the state files.
bool read_string_list(json::Reader& r, std::vector<std::string>& out);
bool read_string_map(json::Reader& r, std::map<std::string, std::string, std::less<>>& out);

}  // namespace vo::vopack
