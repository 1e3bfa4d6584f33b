/*
 * Compares the pack files under a root folder with a manifest and sorts those that fail the quick
 * check into hashing, download or deletion. The verify set from classify_packs has the form
 * drop_intact_packs takes, which hashes each file and refreshes its stamp; the download list has
 * the form partial_bytes takes. Nothing is kept between calls: the root, the manifest and the
 * PackStat come in as arguments, so results depend only on these and the disk. The remaining
 * functions check free space, delete files and stamps the manifest no longer names, and tell which
 * groups are whole.
 */
#include "app/patcher/classify.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "app/patcher/pack_transfer.h"
#include "app/store/free_space.h"
#include "app/store/pack_stamps.h"
#include "app/store/store_layout.h"
#include "base/file_io.h"
#include "base/text.h"
#include "vopack/file_hash.h"
#include "vopack/manifest.h"

namespace vo {

namespace {

constexpr std::uint64_t kRoomMargin = 64ull << 20;

// The names of a folder's entries as text (ill-formed UTF-8 as U+FFFD) with their paths; empty
// when the folder cannot be listed. Unreadable entries are skipped.
std::vector<std::pair<std::string, fs::path>> list_folder(const fs::path& folder) {
  // The listing is collected in full before it is returned, so callers can delete entries without
  // disturbing a running directory iteration.
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    out.emplace_back(lossy_utf8(p.filename().native()), p);
  }
  return out;
}

// A group text that names no group of the manifest is base content, as in the catalog.
bool is_base_content(const vopack::PackInfo& info, const vopack::Top& manifest) {
  return info.group.empty() || std::find(manifest.groups.begin(), manifest.groups.end(),
                                         info.group) == manifest.groups.end();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a shorter `s` the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

NameSet read_wanted_groups(const fs::path& root) {
  auto text = read_whole_file(root / "state" / "groups.json", kMaxStateFileBytes);
  if (!text) return {};
  json::Reader r(*text);
  std::vector<std::string> names;
  if (!vopack::read_string_list(r, names) || !r.finish()) return {};
  // An empty result leaves only base content wanted in classify_packs, so packs of named groups
  // are then not downloaded.
  return NameSet(names.begin(), names.end());
}

Classification classify_packs(const fs::path& root, const vopack::Top& manifest,
                              const PackStat& stat, const NameSet& wanted_groups, bool repair) {
  Classification out;
  for (const auto& [name, info] : manifest.packs) {
    if (pack_intact(root, stat, name, manifest)) continue;
    const bool wanted = is_base_content(info, manifest) || wanted_groups.contains(info.group);
    const bool present = is_file(pack_path(root, name));
    // Unchanged since a launcher verified it against a digest nobody recorded (an older
    // launcher's stamp): hashed once, wanted or not, rather than taken on trust or thrown away.
    if (present && stamp_without_digest(root, stat, name, info)) {
      out.verify.insert(name);
      continue;
    }
    if (wanted && present) {
      out.verify.insert(name);
    } else if (wanted) {
      out.download.push_back(name);
    } else if (present && repair) {
      out.verify.insert(name);
    } else if (present) {
      // Reached only for an unwanted pack outside a repair; its bytes are gone, so wanting the
      // group later means a new download.
      remove_quietly(pack_path(root, name));
    }
  }
  // Sorting makes the order independent of how the manifest's container iterates.
  std::sort(out.download.begin(), out.download.end());
  return out;
}

void drop_intact_packs(NameSet& verify, const fs::path& root, const vopack::Top& manifest,
                       PackStat& stat) {
  for (auto it = verify.begin(); it != verify.end();) {
    const fs::path path = pack_path(root, *it);
    // `at` throws for a name the manifest lacks, so `verify` must hold manifest names only, as the
    // sets from classify_packs and present_packs do.
    const std::string& want = manifest.packs.at(*it).sha256;
    const auto digest = vopack::file_sha256(path);
    if (digest && *digest == want) {
      // If no stamp can be made, the pack still leaves the set, because its digest matched; `stat`
      // then keeps whatever entry it had.
      if (auto stamp = verified_stamp(path, want)) stat[*it] = std::move(*stamp);
      it = verify.erase(it);
    } else {
      // A file that could not be hashed stays in the set just like one with a wrong digest.
      ++it;
    }
  }
}

NameSet present_packs(const fs::path& root, const vopack::Top& manifest) {
  NameSet out;
  for (const auto& [name, info] : manifest.packs) {
    if (is_file(pack_path(root, name))) out.insert(name);
  }
  return out;
}

std::uint64_t partial_bytes(const std::vector<std::string>& download, const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& name : download) total += partial_length(partial_path(root, name));
  return total;
}

Status room_for(const fs::path& root, std::uint64_t need, std::uint64_t available) {
  // Both sides can be near 2^64; compare without overflowing.
  if (available >= kRoomMargin && available - kRoomMargin >= need) return {};
  // Whole megabytes, rounded to the nearest with ties to even (the default rounding mode).
  auto megabytes = [](std::uint64_t bytes) {
    // Units are 1,000,000 bytes, unlike the binary margin: 1,500,000 and 2,500,000 bytes both give
    // 2.
    return static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(bytes) / 1e6));
  };
  return fail(ErrorKind::kDiskFull,
              vo::format("disk: full (needs {} MB, {} MB free in {})", megabytes(need),
                         megabytes(available), lossy_utf8(root.native())));
}

Status ensure_room(const fs::path& root, std::uint64_t need, bool skip_check) {
  if (skip_check) return {};
  const auto available = available_bytes(root);
  if (!available) return {};
  return room_for(root, need, *available);
}

std::optional<std::string> pack_of_file(std::string_view file_name) {
  for (std::string_view ending : {".vop", ".part"}) {
    if (ends_with(file_name, ending)) {
      return std::string(file_name.substr(0, file_name.size() - ending.size()));
    }
  }
  // Must follow the loop, or "base.2.vop" would be cut to "base". A name such as "base.2.xvop"
  // does give "base"; without a dot, find returns npos and the whole name is kept.
  if (ends_with(file_name, "vop")) return std::string(file_name.substr(0, file_name.find('.')));
  return std::nullopt;
}

void clean_up_packs(const fs::path& root, const vopack::Top& manifest) {
  for (const auto& [name, path] : list_folder(root / "packs")) {
    const auto pack = pack_of_file(name);
    if (pack && !manifest.packs.contains(*pack)) remove_quietly(path);
  }
}

std::set<std::string> index_file_names(const std::vector<vopack::ShardRef>& shards) {
  std::set<std::string> names;
  for (const auto& shard : shards) names.insert(shard.id + ".json.gz");
  return names;
}

void clean_up_index(const fs::path& root, const std::vector<vopack::ShardRef>& shards) {
  const auto keep = index_file_names(shards);
  for (const auto& [name, path] : list_folder(root / "state" / "index")) {
    if (!keep.contains(name)) remove_quietly(path);
  }
}

PackStat prune_packstat(PackStat stat, const vopack::Top& manifest) {
  // `stat` is the function's own copy, so the caller's map is unchanged unless it assigns the
  // result.
  std::erase_if(stat, [&](const auto& entry) { return !manifest.packs.contains(entry.first); });
  return stat;
}

bool group_intact(std::string_view group, const vopack::Top& manifest, const fs::path& root,
                  const PackStat& stat) {
  return std::all_of(manifest.packs.begin(), manifest.packs.end(), [&](const auto& entry) {
    const auto& [name, info] = entry;
    // The group is compared first, so pack_intact runs only for packs of this group, and all_of
    // stops at the first that fails.
    return info.group != group || pack_intact(root, stat, name, manifest);
  });
}

std::vector<std::string> complete_groups(const vopack::Top& manifest, const fs::path& root,
                                         const PackStat& stat) {
  std::vector<std::string> out;
  for (const auto& group : manifest.groups) {
    if (group_intact(group, manifest, root, stat)) out.push_back(group);
  }
  return out;
}

}  // namespace vo
