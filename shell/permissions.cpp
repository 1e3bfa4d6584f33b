/*
 * Reduces a URI to lower-case scheme and host, so that origins can be compared as plain strings.
 */
#include "shell/permissions.h"

#include <cctype>

#include "base/uri.h"

namespace vo::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string origin_of(std::string_view uri) {
  const auto parts = parse_uri(uri);
  if (!parts || parts->scheme.empty() || !parts->host) return "";
  const std::string_view host = *parts->host;  // credentials never belong to the origin
  // A host that is just a port, such as ":80", counts as empty.
  if (host.empty() || host.front() == ':') return "";
  return lower(parts->scheme) + "://" + lower(host);
}

}  // namespace vo::shell
