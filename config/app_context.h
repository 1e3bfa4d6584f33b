// The launcher's fixed description of itself, handed to the shell when it is assembled: identity
// and version, the self-updater's settings, the embedded launcher-page files with the script
// hash of launcher.js, the window icon and the per-window permission table.
//
// Built once at start-up (on its own thread) from build-time data only, then read-only: any
// thread may read it afterwards.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/options.h"
#include "shell/assets.h"
#include "shell/permissions.h"
#include "shell/shell.h"

namespace vo {

struct AppInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string bundle_id;
  AppInfo package;
  // Component settings by name; "updater" holds endpoints, pubkey and windows.installMode.
  nlohmann::json plugins;
  shell::AssetTable assets;  // "/index.html", "/launcher.css", "/launcher.js", "/logo.webp", ...
  std::string launcher_js_hash;  // "'sha256-<base64 of the SHA-256 of launcher.js>'"
  shell::Icon icon;              // 32 x 32 RGBA, the default icon of every window
  shell::PermissionTable permissions;
};

// Builds the context. Throws only when a build-time constant is broken (an embedded file missing
// or damaged), which ends start-up with status 101.
AppContext build_app_context();

// The self-updater's endpoint template on the origin of the patch server's built-in base:
// "<origin>/desktop/launcher/{{target}}-{{arch}}.json".
std::string update_endpoint_template(std::string_view patch_base);

// A content-security-policy source for a script: "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string script_hash(std::string_view bytes);

// The shell's configuration for this context, with the session's folders and the test answer of
// `options` (read at start, base/options.h).
shell::ShellConfig shell_config(const AppContext& context, const Options& options);

}  // namespace vo
