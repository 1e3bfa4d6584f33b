#include "app/store/pack_stamps.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "app/store/atomic_file.h"
#include "app/store/store_layout.h"
#include "base/file_io.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "vopack/crypto.h"

namespace vo {

std::mutex& packstat_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.mtime =
      static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(st.st_mtim.tv_nsec);
  return stamp;
}

std::optional<PackStamp> verified_stamp(const fs::path& path, std::string_view sha256) {
  const auto stamp = file_stamp(path);
  if (!stamp) return std::nullopt;
  return PackStamp{*stamp, std::string(sha256)};
}

std::string records_mark(const vopack::Top& manifest, std::string_view name) {
  const auto info = manifest.packs.find(name);
  vopack::crypto::Sha256 sha;
  // Every text with its length in front, so that no two lists of texts feed the same bytes.
  auto feed = [&sha](std::string_view text) {
    const std::string length = vo::format("{}:", text.size());
    sha.update(vopack::crypto::as_bytes(length));
    sha.update(vopack::crypto::as_bytes(text));
  };
  feed("pack records");
  feed(name);
  feed(info == manifest.packs.end() ? "" : vo::format("{}", info->second.size));
  feed(info == manifest.packs.end() ? "" : info->second.sha256);
  for (const auto& shard : manifest.shards) feed(shard.id);
  return hex_digits(sha.finish());
}

std::optional<PackStamp> records_stamp(const fs::path& path, std::string_view mark) {
  const auto stamp = file_stamp(path);
  if (!stamp) return std::nullopt;
  return PackStamp{*stamp, "", std::string(mark)};
}

namespace {

// The pack's entry when its file still has the entry's stamp and `expected`'s size.
const PackStamp* unchanged_entry(const fs::path& root, const PackStat& stat, std::string_view name,
                                 const vopack::PackInfo& expected) {
  const auto entry = stat.find(std::string(name));
  if (entry == stat.end()) return nullptr;
  const auto stamp = file_stamp(pack_path(root, name));
  if (!stamp || *stamp != entry->second.file || stamp->size != expected.size) return nullptr;
  return &entry->second;
}

}  // namespace

bool pack_intact(const fs::path& root, const PackStat& stat, std::string_view name,
                 const vopack::PackInfo& expected) {
  const PackStamp* entry = unchanged_entry(root, stat, name, expected);
  return entry && !entry->sha256.empty() && entry->sha256 == expected.sha256;
}

bool pack_intact(const fs::path& root, const PackStat& stat, std::string_view name,
                 const vopack::Top& manifest) {
  const auto info = manifest.packs.find(name);
  if (info == manifest.packs.end()) return false;
  const PackStamp* entry = unchanged_entry(root, stat, name, info->second);
  if (!entry) return false;
  if (!entry->sha256.empty()) return entry->sha256 == info->second.sha256;
  return !entry->records.empty() && entry->records == records_mark(manifest, name);
}

bool stamp_without_digest(const fs::path& root, const PackStat& stat, std::string_view name,
                          const vopack::PackInfo& expected) {
  const PackStamp* entry = unchanged_entry(root, stat, name, expected);
  return entry && entry->sha256.empty() && entry->records.empty();
}

namespace {

// Where state/packdigests.json holds a records mark, the text in place of the digest begins so:
// no digest does, so a reader that knows no marks takes it for a digest no manifest names.
constexpr std::string_view kRecordsPrefix = "records:";

// What state/packdigests.json holds for a stamp: its digest or its prefixed records mark; empty
// when neither is known.
std::string verified_text(const PackStamp& stamp) {
  if (!stamp.sha256.empty()) return stamp.sha256;
  if (!stamp.records.empty()) return std::string(kRecordsPrefix) + stamp.records;
  return "";
}

// The entries of `stat` (those with a known digest or records mark only, when `with_digest`) in
// the order of their names, so that the same stamps always give the same bytes:
// {"name":[size,mtime],...} or {"name":[size,mtime,"sha256" or "records:mark"],...}.
std::string stamps_json(const PackStat& stat, bool with_digest) {
  std::vector<const PackStat::value_type*> entries;
  entries.reserve(stat.size());
  for (const auto& entry : stat) {
    if (!with_digest || !verified_text(entry.second).empty()) entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  json::Writer w;
  w.begin_object();
  for (const auto* entry : entries) {
    const PackStamp& stamp = entry->second;
    w.key(entry->first).begin_array().number(stamp.file.size).number(stamp.file.mtime);
    if (with_digest) w.string(verified_text(stamp));
    w.end_array();
  }
  w.end_object();
  return std::move(w).text();
}

// The inverse of stamps_json: every value an array of exactly two integers (size fitting 64
// bits, time fitting 128), and with `with_digest` a third member, the digest or the prefixed
// records mark as a non-empty text. A later member with the same name replaces an earlier one.
std::optional<PackStat> parse_stamps(std::string_view text, bool with_digest) {
  json::Reader r(text);
  PackStat stat;
  const bool ok = json::read_map(r, [&](std::string_view key) {
    PackStamp stamp;
    if (!json::read_tuple_struct(r, "stamp", with_digest ? 3 : 2, [&](size_t i) {
          if (i == 0) return r.read_u64(stamp.file.size);
          if (i == 1) return r.read_u128(stamp.file.mtime);
          if (!r.read_string(stamp.sha256)) return false;
          if (std::string_view(stamp.sha256).starts_with(kRecordsPrefix)) {
            stamp.records = stamp.sha256.substr(kRecordsPrefix.size());
            stamp.sha256.clear();
          }
          return !verified_text(stamp).empty();
        })) {
      return false;
    }
    stat.insert_or_assign(std::string(key), std::move(stamp));
    return true;
  });
  if (!ok || !r.finish()) return std::nullopt;
  return stat;
}

std::optional<PackStat> load_stamps(const fs::path& path, bool with_digest) {
  auto file = read_whole_file(path, kMaxStateFileBytes);
  if (!file) return std::nullopt;
  return parse_stamps(*file, with_digest);
}

}  // namespace

std::string packstat_json(const PackStat& stat) {
  return stamps_json(stat, false);
}

std::optional<PackStat> parse_packstat(std::string_view text) {
  return parse_stamps(text, false);
}

std::string packdigests_json(const PackStat& stat) {
  return stamps_json(stat, true);
}

std::optional<PackStat> parse_packdigests(std::string_view text) {
  return parse_stamps(text, true);
}

PackStat load_packstat(const fs::path& root) {
  auto stat = load_stamps(state_dir(root) / "packstat.json", false);
  if (!stat) return {};
  const auto digests = load_stamps(state_dir(root) / "packdigests.json", true);
  if (!digests) return std::move(*stat);
  for (auto& [name, stamp] : *stat) {
    const auto known = digests->find(name);
    if (known != digests->end() && known->second.file == stamp.file) {
      stamp.sha256 = known->second.sha256;
      stamp.records = known->second.records;
    }
  }
  return std::move(*stat);
}

void save_packstat(const fs::path& root, const PackStat& stat) {
  // A digest pairs with a stamp only while both files hold that stamp, so a crash or a full disk
  // between the two writes costs a hash at the next check, never a wrong acceptance.
  (void)write_atomic(state_dir(root) / "packdigests.json", packdigests_json(stat));
  (void)write_atomic(state_dir(root) / "packstat.json", packstat_json(stat));
}

void merge_stamps(const fs::path& root, const PackStat& stamps) {
  std::lock_guard hold(packstat_lock());
  PackStat stat = load_packstat(root);
  for (const auto& [name, stamp] : stamps) stat[name] = stamp;
  save_packstat(root, stat);
}

}  // namespace vo
