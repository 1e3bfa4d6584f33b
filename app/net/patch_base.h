// Where the patch server is: its base URL, from the deployment's settings unless VO_PATCH_BASE
// names another, and how a path of its layout joins that base. Pure functions apart from the read
// of the environment; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vo::net {

// The base with every trailing "/" removed, then "/", then the path unchanged.
std::string join_url(std::string_view base, std::string_view path);

// VO_PATCH_BASE when set and valid UTF-8 (even empty), else the built-in base. Read at each call.
std::string patch_base();

}  // namespace vo::net
