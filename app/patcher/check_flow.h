// A check: brings the content store up to date from the seed content and the patch server, and
// hands the result to the rest of the launcher.
//
// check_flow is the patcher's sequence (state folders, installed manifest, seed import, version
// document, signed manifest, shard files, classification, re-hash, free space, downloads, repair,
// catalog, state files, clean-up); check_thread is the body of the detached thread a check runs
// on: it runs the flow, installs the new store, starts the HD downloader and sends the last
// "patch" event. At most one check runs at a time (AppState::busy).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/patcher/protocol.h"
#include "vopack/catalog.h"
#include "vopack/result.h"

namespace vo {

class AppState;
class Store;

struct CheckOutcome {
  vopack::Top manifest;
  vopack::Catalog catalog;
  std::uint64_t downloaded = 0;  // sizes of the packs that had to be downloaded
  std::uint64_t repaired = 0;    // damaged files re-fetched
  bool offline = false;          // the version document was not obtained; installed content used
};

// Runs the check's steps; the first failure ends it with its text.
vopack::Result<CheckOutcome> check_flow(const CheckContext& ctx, bool repair);

// The summary of a successful check: {"downloaded":N,"repaired":N,"offline":B,"ms":N,"files":N}.
std::string check_summary(const CheckOutcome& outcome, std::uint64_t ms);

// What the check thread needs of the application around it.
struct CheckThreadEnv {
  AppState* app = nullptr;
  EmitEvent emit;
  std::function<fs::path()> install_dir;  // the content root, resolved anew for each check
  std::optional<fs::path> resource_dir;   // a seed folder candidate
  // Hands the HD downloader its new target and starts it when none runs.
  std::function<void(std::shared_ptr<Store>, const std::string& patch_base)> spawn_hd;
  const Seams* seams = &system_seams();
};

// The body of the check thread. Clears AppState::busy and Hd::stop before its last event, which
// is "ready" or "error"; never throws.
void check_thread(const CheckThreadEnv& env, bool repair);

}  // namespace vo
