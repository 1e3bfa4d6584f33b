// Where an install-folder move goes: the target folder chosen from the folder the user picked,
// and the path comparisons that decide whether the move is needed or allowed.
//
// Paths are compared lexically, component by component: repeated separators, a trailing
// separator and "." components do not count; ".." and symbolic links are not resolved. Callers
// make relative paths absolute first; resolved_path gives where a path really leads, for the
// comparisons that must not be fooled by a link. Everything here is pure except is_install,
// pick_target and resolved_path, which read the file system; all of it may be called from any
// thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vo {

// The name of the folder the launcher makes for its content inside a picked folder.
inline constexpr std::string_view kInstallFolderName = "Velmo Online";

// The components that count: the root ("/") when the path is absolute, then every component
// that is neither empty nor ".".
std::vector<std::string> lexical_components(const std::filesystem::path& path);

// Whether `a` and `b` name the same folder lexically.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` lies inside `folder` lexically: `folder`'s components are a proper prefix of
// `path`'s. A sibling whose name merely begins with `folder`'s name is not inside it.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether the last component of `dir` is a name (not the root and not "..") that contains
// "velmo" in any letter case (ill-formed UTF-8 read as U+FFFD).
bool carries_product_word(const std::filesystem::path& dir);

// The target for the picked folder `dir`: `dir` itself when it carries the product word, already
// holds an install, or has no entry to list (absent, not a folder, unreadable or empty);
// otherwise `dir` joined with kInstallFolderName, so that the launcher's folders do not mix
// with what the user keeps there.
std::filesystem::path choose_target(const std::filesystem::path& dir, bool dir_is_install,
                                    bool dir_has_entries);

// Whether `folder` holds an install: its state/current.bin is a regular file, or else its packs
// is a folder (symbolic links followed). A status that cannot be read counts as absent.
bool is_install(const std::filesystem::path& folder);

// choose_target with the facts read from the file system; a listing yields an entry even when
// that entry itself cannot be read.
std::filesystem::path pick_target(const std::filesystem::path& dir);

// Where a folder made at `path` would really be: its longest existing ancestor with every
// symbolic link and ".." resolved (realpath), then the components that do not exist yet, made
// lexically normal (a ".." after a folder yet to be made undoes it, as making the folders
// would). `path` itself when no ancestor can be resolved.
std::filesystem::path resolved_path(const std::filesystem::path& path);

}  // namespace vo
