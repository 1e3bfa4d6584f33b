// The check's sequence: brings the content store up to date from the seed content and the patch
// server (state folders, installed manifest, seed import, version document, signed manifest, shard
// files, classification, re-hash, free space, downloads, repair, catalog, state files, clean-up)
// and returns what it found as a CheckOutcome.
//
// It knows nothing of the application around it: the caller (the launcher's check thread) opens
// the new store, hands it on and sends the last "patch" event. Runs on the calling thread; one
// check at a time per content root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/patcher/check_context.h"
#include "base/result.h"
#include "vopack/catalog.h"

namespace vo {

struct CheckOutcome {
  vopack::Top manifest;
  vopack::Catalog catalog;
  std::uint64_t downloaded = 0;  // sizes of the packs that had to be downloaded
  std::uint64_t repaired = 0;    // damaged files re-fetched
  bool offline = false;          // the version document was not obtained; installed content used
};

// Runs the check's steps; the first failure ends it with its text.
Result<CheckOutcome> check_flow(const CheckContext& ctx, bool repair);

// The summary of a successful check: {"downloaded":N,"repaired":N,"offline":B,"ms":N,"files":N}.
std::string check_summary(const CheckOutcome& outcome, std::uint64_t ms);

}  // namespace vo
