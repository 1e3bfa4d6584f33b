/*
 * Keeps the installed signed manifest in one binary file and the group names in a JSON list.
 * save_current writes the layout that load_current parses, so the two must change together.
 * Loading verifies the signature again each time and turns every failure into an empty result.
 * save_current takes no lock, so its callers must keep writes apart, while save_groups holds its
 * own.
 */
#include "app/store/state_documents.h"

#include <cstdint>
#include <mutex>
#include <string_view>

#include "app/store/atomic_file.h"
#include "app/store/store_layout.h"
#include "base/file_io.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace vo {

namespace {

constexpr std::string_view kCurrentMagic = "VOM2";
// The magic and length, then the largest signature and manifest a check takes from the patch
// server.
constexpr size_t kMaxCurrentBytes = 8 + vopack::kMaxSignatureBytes + vopack::kMaxManifestBytes;

// Builds the value from the last byte down, so E8 03 00 00 gives 1000. The cast stops a byte of
// 0x80 or more from being sign-extended over the others.
std::uint32_t read_le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

std::optional<vopack::SignedManifest> load_current(const fs::path& root) {
  auto file = read_whole_file(state_dir(root) / "current.bin", kMaxCurrentBytes);
  if (!file) return std::nullopt;
  const std::string& data = *file;
  if (data.size() < 8 || std::string_view(data).substr(0, 4) != kCurrentMagic) return std::nullopt;
  const std::uint32_t n = read_le32(data.data() + 4);
  // The size check above keeps this subtraction from wrapping, and testing n before 8 + n is
  // formed avoids a 32-bit wrap there. A file of 100 bytes allows n up to 92.
  if (n > data.size() - 8) return std::nullopt;
  std::string signature = data.substr(8, n);
  if (!is_valid_utf8(signature)) return std::nullopt;
  auto manifest = vopack::verify_manifest(data.substr(8 + n), std::move(signature));
  if (!manifest) return std::nullopt;
  return std::move(manifest).value();
}

Status save_current(const fs::path& root, const vopack::SignedManifest& manifest) {
  const auto n = static_cast<std::uint32_t>(manifest.signature.size());
  std::string out;
  out.reserve(8 + manifest.signature.size() + manifest.bytes.size());
  out.append(kCurrentMagic);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  out.append(manifest.signature);
  out.append(manifest.bytes);
  return write_atomic(state_dir(root) / "current.bin", out);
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
