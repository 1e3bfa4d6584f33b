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
  const UniqueFd file(open_file(path, O_RDONLY));
  if (!file.valid()) return os_error(errno);
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kHashBuffer]);
  vopack::crypto::Sha256 sha;
  for (;;) {
    const ssize_t n = ::read(file.get(), buf.get(), kHashBuffer);
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    sha.update({buf.get(), static_cast<size_t>(n)});
  }
  return hex_digits(sha.finish());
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

bool pack_intact(const fs::path& root, const PackStat& stat, std::string_view name,
                 std::uint64_t expected_size) {
  const auto entry = stat.find(std::string(name));
  if (entry == stat.end()) return false;
  const auto stamp = file_stamp(pack_path(root, name));
  return stamp && *stamp == entry->second && expected_size == stamp->size;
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
  auto file = read_whole_file(state_dir(root) / "current.bin");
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

std::string packstat_json(const PackStat& stat) {
  // A map is written with its keys in sorted order, so that the same stamps give the same bytes.
  std::vector<const PackStat::value_type*> entries;
  entries.reserve(stat.size());
  for (const auto& entry : stat) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  json::Writer w;
  w.begin_object();
  for (const auto* entry : entries) {
    w.key(entry->first).begin_array().number(entry->second.size).number(entry->second.mtime);
    w.end_array();
  }
  w.end_object();
  return std::move(w).text();
}

std::optional<PackStat> parse_packstat(std::string_view text) {
  json::Reader r(text);
  PackStat stat;
  const bool ok = json::read_map(r, [&](std::string_view key) {
    FileStamp stamp;
    if (!json::read_tuple_struct(r, "stamp", 2, [&](size_t i) {
          return i == 0 ? r.read_u64(stamp.size) : r.read_u128(stamp.mtime);
        })) {
      return false;
    }
    stat.insert_or_assign(std::string(key), stamp);
    return true;
  });
  if (!ok || !r.finish()) return std::nullopt;
  return stat;
}

PackStat load_packstat(const fs::path& root) {
  auto file = read_whole_file(state_dir(root) / "packstat.json");
  if (!file) return {};
  auto stat = parse_packstat(*file);
  return stat ? std::move(*stat) : PackStat{};
}

void save_packstat(const fs::path& root, const PackStat& stat) {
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
