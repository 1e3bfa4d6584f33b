#include "app/store/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/store/atomic_file.h"
#include "app/store/file_ops.h"
#include "base/file_io.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "deploy/deployment.h"
#include "vopack/crypto.h"
#include "vopack/shard.h"
#include "vopack/signature.h"

namespace vo {

namespace {

constexpr std::string_view kCurrentMagic = "VOM2";
// The magic and length, then the largest signature and manifest a check takes from the patch
// server.
constexpr size_t kMaxCurrentBytes = 8 + vopack::kMaxSignatureBytes + vopack::kMaxManifestBytes;
constexpr size_t kHashBuffer = 1 << 20;

fs::path state_dir(const fs::path& root) {
  return root / "state";
}

// A pack name becomes a file name below packs/: it must be one plain path component.
bool is_safe_pack_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::uint32_t read_le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

std::mutex& packstat_lock() {
  static std::mutex lock;
  return lock;
}

fs::path pack_path(const fs::path& root, std::string_view name) {
  std::string file(name);
  file += ".vop";
  return root / "packs" / file;
}

fs::path partial_path(const fs::path& root, std::string_view name) {
  std::string file(name);
  file += ".part";
  return root / "packs" / file;
}

Result<fs::path> index_path(const fs::path& root, std::string_view shard_id) {
  if (!vopack::is_shard_id(shard_id)) return vopack::shard_hash_mismatch(shard_id);
  std::string file(shard_id);
  file += ".json.gz";
  return state_dir(root) / "index" / file;
}

Result<std::string> file_sha256(const fs::path& path) {
  vopack::crypto::Sha256 sha;
  if (auto hashed = hash_file_into(path, sha); !hashed) return hashed.take_error();
  return hex_digits(sha.finish());
}

Result<std::uint64_t> hash_file_into(const fs::path& path, vopack::crypto::Sha256& sha) {
  auto opened = open_regular_file(path);
  if (!opened) return opened.take_error();
  const UniqueFd file(*opened);
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kHashBuffer]);
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), buf.get(), kHashBuffer);
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    sha.update({buf.get(), static_cast<size_t>(n)});
    count += static_cast<std::uint64_t>(n);
  }
  return count;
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

Result<SignedManifest> verify_manifest_with_key(std::string_view public_key, std::string bytes,
                                                std::string signature) {
  // What is verified is what gets stored: a signature text that is not UTF-8 is decoded lossily
  // first, so state/current.bin can always be read back. Only the untrusted comment can change
  // this way without the signature failing.
  if (!is_valid_utf8(signature)) signature = lossy_utf8(signature);
  const auto message = vopack::crypto::as_bytes(bytes);
  if (auto ok = vopack::verify_sig(public_key, message, signature); !ok) {
    return fail("manifest signature: " + ok.error());
  }
  auto top = vopack::read_top(bytes);
  if (!top) return fail("manifest: " + top.error());
  if (top->format != 3) return fail(vo::format("manifest format {}", top->format));
  for (const auto& [name, info] : top->packs) {
    if (!is_safe_pack_name(name)) {
      return fail("manifest: pack name \"" + escape_line_text(name) +
                  "\" is not a plain file name");
    }
  }
  return SignedManifest{std::move(top).value(), std::move(bytes), std::move(signature)};
}

Result<SignedManifest> verify_manifest(std::string bytes, std::string signature) {
  return verify_manifest_with_key(vo::deployment::manifest_public_key(), std::move(bytes),
                                  std::move(signature));
}

std::optional<SignedManifest> load_current(const fs::path& root) {
  auto file = read_whole_file(state_dir(root) / "current.bin", kMaxCurrentBytes);
  if (!file) return std::nullopt;
  const std::string& data = *file;
  if (data.size() < 8 || std::string_view(data).substr(0, 4) != kCurrentMagic) return std::nullopt;
  const std::uint32_t n = read_le32(data.data() + 4);
  if (n > data.size() - 8) return std::nullopt;
  std::string signature = data.substr(8, n);
  if (!is_valid_utf8(signature)) return std::nullopt;
  auto manifest = verify_manifest(data.substr(8 + n), std::move(signature));
  if (!manifest) return std::nullopt;
  return std::move(manifest).value();
}

Status save_current(const fs::path& root, const SignedManifest& manifest) {
  const auto n = static_cast<std::uint32_t>(manifest.signature.size());
  std::string out;
  out.reserve(8 + manifest.signature.size() + manifest.bytes.size());
  out.append(kCurrentMagic);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  out.append(manifest.signature);
  out.append(manifest.bytes);
  return write_atomic(state_dir(root) / "current.bin", out);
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

std::string groups_json(const std::vector<std::string>& names) {
  json::Writer w;
  w.begin_array();
  for (const auto& name : names) w.string(name);
  w.end_array();
  return std::move(w).text();
}

void save_groups(const fs::path& root, const std::vector<std::string>& names) {
  static std::mutex groups_lock;
  const std::string text = groups_json(names);
  std::lock_guard hold(groups_lock);
  (void)write_atomic(state_dir(root) / "groups.json", text);
}

}  // namespace vo
