// Brings listed packs from the patch server into packs/<name>.vop: resuming packs/<name>.part,
// checking the whole file's SHA-256 before it takes its name, recording each finished pack's stamp
// at once, reporting "download" progress, and trying the whole list up to four times when a later
// try can cure the failure. Runs on the check thread.
#pragma once

#include <string>
#include <vector>

#include "app/patcher/protocol.h"
#include "base/result.h"
#include "vopack/manifest.h"

namespace vo {

// Every name must be a pack of `manifest`. Succeeds when every listed pack is present and
// verified; otherwise gives the failure of the last try. "disk:" failures and hash mismatches end
// the tries at once.
Status download_packs(const CheckContext& ctx, const vopack::Top& manifest,
                      const std::vector<std::string>& names);

}  // namespace vo
