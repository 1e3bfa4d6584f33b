#include "app/net/patch_base.h"

#include "base/env.h"
#include "deploy/deployment.h"

namespace vo::net {

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

std::string patch_base() {
  if (auto env = env_text("VO_PATCH_BASE")) return *env;
  return std::string(vo::deployment::builtin_patch_base());
}

}  // namespace vo::net
