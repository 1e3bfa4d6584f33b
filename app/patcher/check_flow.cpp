#include "app/patcher/check_flow.h"

#include <algorithm>
#include <mutex>
#include <numeric>

#include "app/net/net_failure.h"
#include "app/net/patch_base.h"
#include "app/patcher/check_context.h"
#include "app/patcher/classify.h"
#include "app/patcher/download.h"
#include "app/patcher/patch_event.h"
#include "app/patcher/repair.h"
#include "app/patcher/seed_import.h"
#include "app/patcher/shard_acquisition.h"
#include "app/store/disk_failure.h"
#include "app/store/pack_stamps.h"
#include "app/store/state_documents.h"
#include "app/store/store.h"
#include "base/file_io.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "vopack/shard.h"
#include "vopack/signed_manifest.h"

namespace vo {

namespace {

constexpr auto kLatestTimeout = std::chrono::seconds(15);
// The most latest.json may hold: it is a few hundred bytes.
constexpr std::size_t kMaxLatestBody = 64 * 1024;
constexpr std::size_t kMaxManifestBody = vopack::kMaxManifestBytes;
constexpr std::size_t kMaxSignatureBody = vopack::kMaxSignatureBytes;

std::string escaped(std::string_view text) {
  return escape_line_text(text);
}

// The state folders: packs/ and state/index/.
Status make_state_folders(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root / "packs", ec);
  if (ec) {
    const Error cause = os_error(ec.value());
    return cause.reworded(vo::format("{}: {}", path_text(root), disk_error_text(cause)));
  }
  fs::create_directories(root / "state" / "index", ec);
  if (ec) return disk_failure(os_error(ec.value()));
  return {};
}

// The seed content, imported when nothing is installed or it is newer.
Status consider_seed(const CheckContext& ctx, std::optional<vopack::SignedManifest>& current,
                     bool& changed) {
  const auto seed = seed_content_dir(ctx);
  if (!seed) return {};
  auto bytes = read_whole_file(*seed / "manifest.json", kMaxManifestBody);
  auto signature = read_whole_file(*seed / "manifest.json.sig", kMaxSignatureBody);
  if (!bytes || !signature) return {};
  auto manifest = vopack::verify_manifest(std::move(bytes).value(), std::move(signature).value());
  if (!manifest) {
    log_line(vo::format("bundled content ignored: {}", escaped(manifest.error())));
    return {};
  }
  if (current && manifest->top.seq <= current->top.seq) return {};
  if (auto imported = import_seed(ctx, *seed, *manifest); !imported) return imported;
  current = std::move(manifest).value();
  changed = true;
  return {};
}

// The version document latest.json. Failures are the HTTP client's: kStatus for a status outside
// 200 to 299, kDecode for a body that is no valid Latest.
net::Result<vopack::Latest> fetch_latest(const CheckContext& ctx) {
  net::Request request = ctx.get(net::join_url(ctx.patch_base, "latest.json"));
  request.timeout = kLatestTimeout;
  return net::fetch_parsed<vopack::Latest>(
      ctx.client, request, kMaxLatestBody,
      [](const net::Response& response) { return vopack::read_latest(response.body); },
      net::StatusRule::kSuccess);
}

// How the version request words its failure after the label, without the "offline: " mark that a
// request that found no server carries in front.
std::string latest_text(const net::Error& e) {
  if (e.after_reply() && (e.status() < 200 || e.status() > 299)) {
    return vo::format("latest.json: HTTP {}", e.status());
  }
  return vo::format("latest.json: {}", e.text());
}

// The version request's failure as it is logged: net_error_text before an answer arrived, else the
// status or the body's failure.
Error latest_failure(const net::Error& e) {
  if (!e.after_reply()) return net_failure("latest.json", e);
  const bool refused = e.status() < 200 || e.status() > 299;
  return fail(refused ? ErrorKind::kHttpStatus : ErrorKind::kOther, latest_text(e));
}

// A body of the manifest or its signature: sending, a status of 400 or above and reading it fail
// with the "manifest" label.
Result<std::string> fetch_manifest_part(const CheckContext& ctx, std::string_view path,
                                        std::size_t max_body) {
  auto response = ctx.client.fetch(ctx.get(net::join_url(ctx.patch_base, path)), max_body);
  if (!response) return net_failure("manifest", response.failure());
  if (response->status >= 400) return net_failure("manifest", net::status_error(*response));
  return std::move(response->body);
}

// The paths latest.json names are joined to the base unchanged: a control character in one would
// make a URL that no request can carry, so it is refused before either request.
Status check_latest_paths(const vopack::Latest& latest) {
  for (const auto& [field, path] :
       {std::pair{"manifest", &latest.manifest}, std::pair{"sig", &latest.sig}}) {
    const bool control = std::any_of(path->begin(), path->end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (control)
      return fail(vo::format("latest.json: the {} path holds a control character", field));
  }
  return {};
}

// The signed manifest that latest.json names, unless the installed one is as new.
Result<vopack::SignedManifest> fetch_manifest(const CheckContext& ctx,
                                              const vopack::Latest& latest) {
  if (auto paths = check_latest_paths(latest); !paths) return paths.take_error();
  auto bytes = fetch_manifest_part(ctx, latest.manifest, kMaxManifestBody);
  if (!bytes) return bytes.take_error();
  auto signature = fetch_manifest_part(ctx, latest.sig, kMaxSignatureBody);
  if (!signature) return signature.take_error();
  auto manifest = vopack::verify_manifest(std::move(bytes).value(), std::move(signature).value());
  if (!manifest) return manifest.take_error();
  if (manifest->top.seq != latest.seq || manifest->top.build != latest.build) {
    return fail(ErrorKind::kIntegrity, "latest.json does not match its manifest");
  }
  return manifest;
}

std::uint64_t sizes_of(const std::vector<std::string>& names, const vopack::Top& manifest) {
  std::uint64_t sum = 0;
  for (const auto& name : names) sum += manifest.packs.at(name).size;
  return sum;
}

// The catalog, after fetching the shards again when the first build fails. Each build takes the
// shards that the shard step decoded (`decoded`) instead of decoding their files again.
Result<vopack::Catalog> build_catalog(const CheckContext& ctx, const vopack::Top& top, bool offline,
                                      vopack::DecodedShards& decoded) {
  auto catalog = load_catalog_taking(ctx.root, top, decoded);
  if (catalog) return catalog;
  log_line(vo::format("patch: catalog {}: checking the shards", escaped(catalog.error())));
  if (auto fetched = ensure_shard_indexes(ctx, top.shards, true, offline, &decoded); !fetched) {
    return fetched.take_error();
  }
  return load_catalog_taking(ctx.root, top, decoded);
}

// The clean-up: what the new manifest no longer names goes; the stamps and complete groups are
// saved.
void clean_up(const fs::path& root, const vopack::Top& top) {
  clean_up_packs(root, top);
  clean_up_index(root, top.shards);
  PackStat stat;
  {
    std::lock_guard hold(packstat_lock());
    stat = prune_packstat(load_packstat(root), top);
    save_packstat(root, stat);
  }
  save_groups(root, complete_groups(top, root, stat));
}

}  // namespace

Result<CheckOutcome> check_flow(const CheckContext& ctx, bool repair) {
  const fs::path& root = ctx.root;
  if (auto made = make_state_folders(root); !made) return made.take_error();

  std::optional<vopack::SignedManifest> current = load_current(root);
  bool changed = false;
  if (auto seeded = consider_seed(ctx, current, changed); !seeded) return seeded.take_error();

  ctx.emit_patch(
      {std::string(phase::kQuery), 0, 0, 0, current ? current->top.build : "", 0, 0, ""});

  bool offline = false;
  std::optional<vopack::SignedManifest> manifest;
  auto latest = fetch_latest(ctx);
  if (!latest) {
    if (!current) {
      return fail(ErrorKind::kOffline,
                  vo::format("offline: version server: {}", latest_text(latest.failure())));
    }
    log_line(vo::format("version server: {}", escaped(latest_failure(latest.failure()).text())));
    offline = true;
    manifest = *current;
  } else if (current && latest->seq <= current->top.seq) {
    manifest = *current;
  } else {
    auto fetched = fetch_manifest(ctx, *latest);
    if (!fetched) return fetched.take_error();
    manifest = std::move(fetched).value();
    changed = true;
  }
  const vopack::Top& top = manifest->top;

  // The shard files decoded to check them, kept for the first catalog build that follows.
  vopack::DecodedShards decoded(top);
  if (auto shards = ensure_shard_indexes(ctx, top.shards, repair, offline, &decoded); !shards) {
    return shards.take_error();
  }

  const PackStat stat = load_packstat(root);
  Classification plan = classify_packs(root, top, stat, read_wanted_groups(root), repair);
  if (!plan.verify.empty()) {
    PackStat fresh;
    drop_intact_packs(plan.verify, root, top, fresh);
    merge_stamps(root, fresh);
  }

  if (offline && (!plan.download.empty() || !plan.verify.empty() || repair)) {
    return fail(ErrorKind::kOffline,
                "offline: files are missing or damaged and the patch server is unreachable");
  }

  std::uint64_t downloaded = 0;
  if (!offline && !plan.download.empty()) {
    const std::uint64_t need = sizes_of(plan.download, top);
    const std::uint64_t partial = partial_bytes(plan.download, root);
    if (auto room = ensure_room(root, need > partial ? need - partial : 0, ctx.skip_room_check);
        !room) {
      return room.take_error();
    }
    if (auto got = download_packs(ctx, top, plan.download); !got) return got.take_error();
    downloaded = need;
  }

  std::uint64_t repaired = 0;
  // The check's one catalog: the repair's, when one ran (it is built from the same manifest and
  // shard files), else built here.
  std::optional<vopack::Catalog> catalog;
  const NameSet repair_set = repair ? present_packs(root, top) : plan.verify;
  if (!repair_set.empty()) {
    // The repair's catalog falls back as the final one does: a damaged shard file beside a
    // damaged pack is fetched again instead of failing every check until a repair is asked for.
    auto catalog_of = [&](const vopack::Top& t) { return build_catalog(ctx, t, offline, decoded); };
    auto mended = repair_files(ctx, top, PackNames(repair_set.begin(), repair_set.end()),
                               catalog_of, &catalog);
    if (!mended) return mended.take_error();
    repaired = *mended;
  }
  if (!catalog) {
    auto built = build_catalog(ctx, top, offline, decoded);
    if (!built) return built.take_error();
    catalog.emplace(std::move(built).value());
  }

  if (changed) {
    if (auto saved = save_current(root, *manifest); !saved) {
      return disk_failure(naming_path(root / "state" / "current.bin", saved.failure()));
    }
  }
  clean_up(root, top);
  return CheckOutcome{top, std::move(*catalog), downloaded, repaired, offline};
}

std::string check_summary(const CheckOutcome& outcome, std::uint64_t ms) {
  json::Writer w;
  w.begin_object();
  w.key("downloaded").number(outcome.downloaded);
  w.key("repaired").number(outcome.repaired);
  w.key("offline").boolean(outcome.offline);
  w.key("ms").number(ms);
  w.key("files").number(static_cast<std::uint64_t>(outcome.catalog.recs.size()));
  w.end_object();
  return std::move(w).text();
}

}  // namespace vo
