/*
 * Builds patch server URLs by joining text alone; neither function checks that the result is a
 * well-formed URL.
 */
#include "app/net/patch_base.h"

#include "deploy/deployment.h"

namespace vo::net {

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

std::string patch_base(const std::optional<std::string>& from_env) {
  // Presence decides, not content.
  if (from_env) return *from_env;
  return std::string(vo::deployment::builtin_patch_base());
}

}  // namespace vo::net
