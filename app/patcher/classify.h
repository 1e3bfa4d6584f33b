// What a check decides about each pack of the manifest, the free-space check before downloads,
// and the clean-up of the content store after a successful check.
//
// All run on the check thread while the HD downloader idles. None emits an event or writes a state
// file: the check flow saves the PackStat and the group list it gets back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/store/pack_stamps.h"
#include "base/result.h"
#include "vopack/manifest.h"

namespace vo {

namespace fs = std::filesystem;

using NameSet = std::unordered_set<std::string>;

struct Classification {
  NameSet verify;                     // present, but to be hashed (or repaired)
  std::vector<std::string> download;  // wanted and missing, in byte order of the names
  bool operator==(const Classification&) const = default;
};

// The names in state/groups.json; the empty set when it is missing or not exactly an array of
// texts followed only by whitespace.
NameSet read_wanted_groups(const fs::path& root);

// Sorts every pack that fails the quick check (pack_intact): a present pack whose stamp still
// matches but does not say which digest it was verified against → verify; otherwise wanted (base
// content, or a group in `wanted`) and present → verify; wanted and missing → download; unwanted
// and present → verify when repairing, else its file is deleted. A group text that names no
// manifest group is base content.
Classification classify_packs(const fs::path& root, const vopack::Top& manifest,
                              const PackStat& stat, const NameSet& wanted, bool repair);

// Hashes the packs of `verify`; each whose digest equals the manifest's leaves the set and gets a
// fresh stamp in `stat`, recorded as verified against that digest.
void drop_intact_packs(NameSet& verify, const fs::path& root, const vopack::Top& manifest,
                       PackStat& stat);

// The manifest's packs whose files are regular files.
NameSet present_packs(const fs::path& root, const vopack::Top& manifest);

// The bytes already in packs/<name>.part for the names of `download`.
std::uint64_t partial_bytes(const std::vector<std::string>& download, const fs::path& root);

// The space check before downloading `need` bytes: at least need + 64 MiB must be available.
// Fails with "disk: full (needs {} MB, {} MB free in {})". Skipped with `skip_check` (test mode
// with VO_TEST_SKIP_ROOM); passes when the free space cannot be told.
Status ensure_room(const fs::path& root, std::uint64_t need, bool skip_check);

// The decision of ensure_room for a known amount of free space.
Status room_for(const fs::path& root, std::uint64_t need, std::uint64_t available);

// The pack name a file of packs/ belongs to, from its name alone: the name without its final
// ".vop" or ".part" (pack names may hold dots: "base.2.vop" is pack "base.2"); for another name
// ending in "vop", the text before its first "."; none for every other name (".own" copies,
// temporary files), which the clean-up leaves alone.
std::optional<std::string> pack_of_file(std::string_view file_name);

// Deletes the packs/ entries that belong to no pack of the manifest (see pack_of_file).
void clean_up_packs(const fs::path& root, const vopack::Top& manifest);

// "{id}.json.gz" for every shard of the manifest.
std::set<std::string> index_file_names(const std::vector<vopack::ShardRef>& shards);

// Deletes every entry of state/index/ that is not a shard file of the manifest.
void clean_up_index(const fs::path& root, const std::vector<vopack::ShardRef>& shards);

// The entries of `stat` whose pack the manifest still names.
PackStat prune_packstat(PackStat stat, const vopack::Top& manifest);

// Whether every pack of group `group` passes the quick check (a group without packs does).
bool group_intact(std::string_view group, const vopack::Top& manifest, const fs::path& root,
                  const PackStat& stat);

// The manifest's groups, in order, that are intact (a name listed twice is listed twice).
std::vector<std::string> complete_groups(const vopack::Top& manifest, const fs::path& root,
                                         const PackStat& stat);

}  // namespace vo
