// UpdaterConfig: the self-updater's settings, read from the "updater" entry of the application
// context's component settings, and the rules that turn them into addresses it may fetch.
//
// The entry holds "endpoints" (URL templates with the placeholders {{target}} and {{arch}}),
// "pubkey" (the base64 text of the minisign public-key file that every update must be signed
// with) and, in test mode only, "dangerousInsecureTransportProtocol" true, which start-up sets
// together with its one test endpoint. Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vo::update {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // asked in this order
  std::string pubkey;
  bool allow_http = false;  // plain-HTTP endpoints and downloads are accepted (test mode)
  bool operator==(const UpdaterConfig&) const = default;
};

// Reads plugins["updater"]: "endpoints" a non-empty list of texts, "pubkey" a non-empty text,
// "dangerousInsecureTransportProtocol" absent or a boolean; other keys ("windows") are not the
// updater's on this platform. The error says which setting is wrong.
Result<UpdaterConfig> read_updater_config(const nlohmann::json& plugins);

// The template with every {{target}} and {{arch}} replaced.
std::string fill_endpoint(std::string_view url_template, std::string_view target,
                          std::string_view arch);

// The values for the placeholders on this machine: "linux", and the processor's name as the
// kernel reports it ("x86_64", "aarch64").
std::string_view update_target();
std::string update_arch();

// Whether the updater may fetch `url`: https always, plain http only when `allow_http`.
Status check_transport(std::string_view url, bool allow_http);

}  // namespace vo::update
