// Brings listed packs from the patch server into packs/<name>.vop through the pack transfer
// (resuming packs/<name>.part, checking the whole file's SHA-256 before it takes its name,
// recording each finished pack's stamp at once), reporting "download" progress at most every
// 0.25 s with a smoothed speed, and trying the whole list up to four times when a later try can
// cure the failure. Runs on the check thread.
#pragma once

#include <string>
#include <vector>

#include "app/patcher/check_context.h"
#include "base/result.h"
#include "vopack/manifest.h"

namespace vo {

// Every name must be a pack of `manifest`. Succeeds when every listed pack is present and
// verified; otherwise gives the failure of the last try. A failure that another try cannot cure
// (see worth_another_try) ends the tries at once.
Status download_packs(const CheckContext& ctx, const vopack::Top& manifest,
                      const std::vector<std::string>& names);

// Whether a later try may cure a failed one: not after a storage failure (a full disk, a place
// that cannot be written), not after another local failure (a folder where the pack belongs, an
// I/O error) and not after bytes that do not match the manifest.
bool worth_another_try(const Error& failure);

}  // namespace vo
