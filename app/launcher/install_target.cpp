/*
 * Chooses the folder an install moves to and compares paths for that decision. The comparisons and
 * the name check all work on the list from lexical_components and never touch the disk.
 * pick_target reads the facts from the file system and leaves the choice to choose_target, which
 * can therefore be tested on plain values.
 */
#include "app/launcher/install_target.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"

namespace vo {

namespace fs = std::filesystem;

std::vector<std::string> lexical_components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& text = path.native();
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  size_t start = 0;
  // The bound is inclusive so that the last component is handled like the others; after a trailing
  // separator it is empty and dropped. "/g//x/" gives "/", "g", "x".
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return lexical_components(a) == lexical_components(b);
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  const auto inner = lexical_components(path);
  const auto outer = lexical_components(folder);
  // The size test also keeps std::equal from reading past the end of inner.
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool carries_product_word(const fs::path& dir) {
  const auto parts = lexical_components(dir);
  // "" and "." have no components, so emptiness is tested before back().
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return false;
  std::string name = lossy_utf8(parts.back());
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return name.find("velmo") != std::string::npos;
}

fs::path choose_target(const fs::path& dir, bool dir_is_install, bool dir_has_entries) {
  if (carries_product_word(dir) || dir_is_install || !dir_has_entries) return dir;
  return dir / kInstallFolderName;
}

bool is_install(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_regular_file(folder / "state" / "current.bin", ec)) return true;
  return fs::is_directory(folder / "packs", ec);
}

fs::path pick_target(const fs::path& dir) {
  std::error_code ec;
  const fs::directory_iterator listing(dir, ec);
  // A failed listing counts as no entries, so an absent folder becomes the target itself.
  const bool has_entries = !ec && listing != fs::directory_iterator();
  return choose_target(dir, is_install(dir), has_entries);
}

fs::path resolved_path(const fs::path& path) {
  fs::path ancestor = path, rest;
  for (;;) {
    std::error_code ec;
    const fs::path real = fs::canonical(ancestor, ec);
    if (!ec) return rest.empty() ? real : (real / rest).lexically_normal();
    // parent_path of "/" is "/" again, so without this exit the loop would not end.
    if (!ancestor.has_relative_path()) return path;
    // With rest still empty, "b" / "" gives "b/"; the trailing separator this leaves in the result
    // does not matter to lexical_components.
    rest = ancestor.filename() / rest;
    ancestor = ancestor.parent_path();
  }
}

}  // namespace vo
