/*
 * Assembles the application's fixed identity, embedded interface assets, updater settings, window
 * icon and permissions into one AppContext, then derives the shell's configuration from it.
 * build_app_context comes first and does the work that can fail; shell_config only copies fields
 * from its result and adds the values that vary by run, taken from the options. The two string
 * helpers outside the anonymous namespace, for the update endpoint and the script hash, depend on
 * nothing but their arguments.
 */
#include "config/app_context.h"

#include <cmath>
#include <stdexcept>

#include "base/version.h"
#include "deploy/deployment.h"
#include "embedded/vo_ui_assets.h"
#include "vopack/base64.h"
#include "vopack/crypto.h"

namespace vo {

namespace {

constexpr std::string_view kProductName = "Velmo Online";

// The window icon: a light gold "V" on a dark blue-black ground, fully opaque.
shell::Icon window_icon() {
  constexpr int kSize = 32;
  shell::Icon icon{kSize, kSize, std::string(kSize * kSize * 4, '\0')};
  // Projects the point onto the segment from a to b and clamps the position t to 0..1, so beyond
  // an end the distance is to that end point, which rounds the stroke's tips. The two ends must
  // differ, or the division is by zero.
  auto distance_to_stroke = [](double x, double y, double ax, double ay, double bx, double by) {
    const double vx = bx - ax, vy = by - ay;
    const double t = std::clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
    return std::hypot(x - ax - t * vx, y - ay - t * vy);
  };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // The nearer of two strokes that meet at (16, 25) forms the V; taking the minimum keeps the
      // joint from being blended twice.
      const double d = std::min(distance_to_stroke(px, py, 8, 7, 16, 25),
                                distance_to_stroke(px, py, 24, 7, 16, 25));
      // Full gold up to 2.2 px from a centre line, none from 3.2 px, linear between: d = 2.7 gives
      // 0.5.
      const double gold = std::clamp(3.2 - d, 0.0, 1.0);  // stroke 2.7 px wide, smoothed
      char* p = icon.rgba.data() + (y * kSize + x) * 4;
      // Falls from almost 1.0 in the top row to about 0.8 in the bottom one, so the gold darkens
      // downwards.
      const double shade = 0.8 + 0.2 * (1.0 - py / kSize);
      p[0] = static_cast<char>(11 + gold * (232 * shade - 11));
      p[1] = static_cast<char>(15 + gold * (196 * shade - 15));
      p[2] = static_cast<char>(26 + gold * (110 * shade - 26));
      p[3] = static_cast<char>(255);
    }
  }
  return icon;
}

// "main" gets the application's commands and the shell's dialogs; every other window nothing.
shell::PermissionTable permission_table() {
  shell::PermissionTable table;
  shell::WindowGrant main;
  main.commands = true;
  main.operations = {std::string(shell::kOpAsk), std::string(shell::kOpPickFolder)};
  table.grant("main", std::move(main));
  return table;
}

std::string origin_of_base(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  // The search starts after "://", so its slashes are not taken for the path. With no path, find
  // gives npos and substr keeps the whole string.
  const size_t path = url.find('/', scheme + 3);
  return std::string(url.substr(0, path));
}

}  // namespace

std::string update_endpoint_template(std::string_view patch_base) {
  return origin_of_base(patch_base) + "/desktop/launcher/{{target}}-{{arch}}.json";
}

// Gives the quoted form of a Content-Security-Policy hash source, which matches only if the
// script's bytes are exactly those hashed here.
std::string script_hash(std::string_view bytes) {
  const auto digest = vopack::crypto::sha256(vopack::crypto::as_bytes(bytes));
  return "'sha256-" + vopack::b64_encode(digest) + "'";
}

AppContext build_app_context() {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.bundle_id = std::string(vo::deployment::bundle_id());
  c.package = {std::string(kProductName), std::string(kVersion), "",
               "Velmo Online launcher and patcher", "velmo-launcher"};
  c.plugins = {{"updater",
                {{"endpoints", {update_endpoint_template(vo::deployment::builtin_patch_base())}},
                 {"pubkey", std::string(vo::deployment::update_public_key())},
                 {"windows", {{"installMode", "passive"}}}}}};
  c.assets = vo::config::ui_assets();
  const shell::EmbeddedAsset* script = shell::find_asset(c.assets, "/launcher.js");
  if (script == nullptr) throw std::runtime_error("launcher.js is not embedded");
  // The hash must cover the decompressed script, not its embedded compressed form, as a browser
  // hashes the text it runs.
  auto bytes = shell::decompress_asset(*script);
  if (!bytes) throw std::runtime_error("launcher.js: " + bytes.error());
  c.launcher_js_hash = script_hash(*bytes);
  c.icon = window_icon();
  c.permissions = permission_table();
  return c;
}

shell::ShellConfig shell_config(const AppContext& context, const Options& options) {
  shell::ShellConfig config;
  config.app_name = context.product_name;
  config.bundle_id = context.bundle_id;
  config.assets = context.assets;
  config.permissions = context.permissions;
  config.icon = context.icon;
  config.user_dirs = options.dirs;
  config.test_ask = options.test_ask;
  return config;
}

}  // namespace vo
