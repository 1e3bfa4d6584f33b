// Where the patch server is: its base URL, from the deployment's settings unless VO_PATCH_BASE
// (start-up's record, base/options.h) names another, and how a path of its layout joins that base.
// Pure functions; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vo::net {

// The base with every trailing "/" removed, then "/", then the path unchanged.
std::string join_url(std::string_view base, std::string_view path);

// `from_env` (VO_PATCH_BASE) when given (even empty), else the built-in base.
std::string patch_base(const std::optional<std::string>& from_env);

}  // namespace vo::net
