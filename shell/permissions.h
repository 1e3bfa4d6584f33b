// The per-window permission table and the origin rule that goes with it.
//
// A window is named by its label. A window with a grant gets the page script interface
// (page_interface.h) and a command channel; a window without one gets neither, so its pages can
// call nothing at all. Even a granted window is answered only while its page is of the
// application's own origin, and such a window may not navigate to any other origin. The table is
// built before the shell starts and read-only afterwards: any thread may read it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace vo::shell {

// The shell's own operations that a page may ask for (beside the application's commands).
inline constexpr std::string_view kOpAsk = "ask";                 // yes/no question
inline constexpr std::string_view kOpPickFolder = "pick_folder";  // native folder picker

struct WindowGrant {
  bool commands = false;             // the application's commands (the handler decides names)
  std::set<std::string> operations;  // the shell's operations, by the names above
};

class PermissionTable {
 public:
  void grant(std::string label, WindowGrant grant) { grants_[std::move(label)] = std::move(grant); }

  // The grant of the window labelled exactly `label`, or nullptr when it has none.
  const WindowGrant* find(std::string_view label) const {
    auto it = grants_.find(label);
    return it == grants_.end() ? nullptr : &it->second;
  }
  // Whether the window gets the script interface and the command channel at all.
  bool has_interface(std::string_view label) const {
    const WindowGrant* g = find(label);
    return g && (g->commands || !g->operations.empty());
  }

 private:
  std::map<std::string, WindowGrant, std::less<>> grants_;
};

// The origin of an absolute URI: lower-case scheme, "://", lower-case host (its user info left
// out) and ":port" when one is given ("vo-app://launcher/index.html" gives "vo-app://launcher").
// Empty for a URI without "scheme://" or with an empty host (about:blank, data:, file:///x): such
// a page has no origin that could match ours.
std::string origin_of(std::string_view uri);

}  // namespace vo::shell
