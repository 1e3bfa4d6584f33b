/*
 * Reads the updater's settings key by key, stopping at the first wrong one, and holds the steps
 * that make an address from an endpoint template: the placeholders are filled with this machine's
 * values, and a URL's scheme is held against the allow_http flag the settings gave.
 */
#include "app/update/updater_config.h"

#include <sys/utsname.h>

namespace vo::update {

namespace {

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty text is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Result<UpdaterConfig> read_updater_config(const nlohmann::json& plugins) {
  // find() gives end() on a value that is not an object instead of throwing, so the lookup may
  // precede the type test.
  const auto entry = plugins.find("updater");
  if (!plugins.is_object() || entry == plugins.end() || !entry->is_object()) {
    return fail("the updater has no settings");
  }
  UpdaterConfig c;
  const auto endpoints = entry->find("endpoints");
  if (endpoints == entry->end() || !endpoints->is_array()) {
    return fail("the updater's endpoints must be a list of addresses");
  }
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return fail("the updater's endpoints must be a list of addresses");
    c.endpoints.push_back(e.get<std::string>());
  }
  if (c.endpoints.empty()) return fail("the updater has no endpoint");
  const auto pubkey = entry->find("pubkey");
  if (pubkey == entry->end() || !pubkey->is_string() || pubkey->get<std::string>().empty()) {
    return fail("the updater has no public key");
  }
  c.pubkey = pubkey->get<std::string>();
  const auto insecure = entry->find("dangerousInsecureTransportProtocol");
  if (insecure != entry->end()) {
    if (!insecure->is_boolean()) {
      return fail("the updater's dangerousInsecureTransportProtocol must be true or false");
    }
    c.allow_http = insecure->get<bool>();
  }
  return c;
}

std::string fill_endpoint(std::string_view url_template, std::string_view target,
                          std::string_view arch) {
  std::string url(url_template);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  return url;
}

std::string_view update_target() {
  return "linux";
}

std::string update_arch() {
  struct utsname name;
  if (::uname(&name) != 0) return "unknown";
  return name.machine;
}

Status check_transport(std::string_view url, bool allow_http) {
  if (url.starts_with("https://")) return {};
  if (allow_http && url.starts_with("http://")) return {};
  return fail("only https addresses are accepted");
}

}  // namespace vo::update
