// The content store's state documents below the content root:
//   state/current.bin       the installed signed manifest: "VOM2", u32 LE signature length, the
//                           signature text, then the manifest bytes exactly as verified
//   state/groups.json       names of the complete HD groups: ["g1","g2"], compact
// A missing or damaged state file is never an error: it reads as no manifest.
//
// Every function is a plain blocking file operation with no state of its own, callable from any
// thread. Writers of one file must not overlap (they share its temporary file): save_groups
// serialises itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "vopack/signed_manifest.h"

namespace vo {

namespace fs = std::filesystem;

// The installed manifest from state/current.bin; none when it is missing or damaged in any way
// (not a regular file, or longer than the largest signature and manifest a check accepts).
std::optional<vopack::SignedManifest> load_current(const fs::path& root);

// Writes state/current.bin atomically; returns the I/O error text on failure.
Status save_current(const fs::path& root, const vopack::SignedManifest& manifest);

// Writes state/groups.json atomically under its own process-wide lock; failures are ignored.
void save_groups(const fs::path& root, const std::vector<std::string>& names);

// The file form of state/groups.json, for tests and tools.
std::string groups_json(const std::vector<std::string>& names);

}  // namespace vo
