// The page script interface: the global object `window.__VO__` that the shell places into every
// page of a window that has a grant (permissions.h), before the page's own scripts run.
//
//   __VO__.invoke(cmd, args)     -> Promise. Calls the command `cmd` with the named arguments of
//                                   the object `args` (default {}). Resolves with the command's
//                                   JSON reply; rejects with the plain error text (a string, no
//                                   "Error: " prefix): exactly "busy", "not ready", ...
//   __VO__.listen(event, fn)     -> a function that removes the listener. `fn(payload)` runs for
//                                   each event `event` sent to this page, with the event's JSON
//                                   payload as a value.
//   __VO__.ask(message, title)   -> Promise<boolean>. A yes/no question of kind "warning"; true
//                                   for yes.
//   __VO__.pickFolder(title)     -> Promise<string|null>. The native folder picker: the chosen
//                                   folder's path, or null when the user cancels.
//
// The object is frozen and cannot be replaced. Messages travel on the WebKit message channel
// named kMessageChannel as JSON text (dispatch.h); the answer comes back as the JSON text
// {"ok":true,"value":<reply>} or {"ok":false,"error":"<text>"}, parsed by the page, so a reply
// keeps the order of its keys. Events arrive through the function
// kEventHook, called by the shell with the event name and the payload's JSON text as arguments,
// never as script text. Platform-free: every backend injects the same script.
#pragma once

#include <string_view>

namespace vo::shell {

inline constexpr std::string_view kMessageChannel = "vo";
// Called as `window.__VO__._emit(event, payloadJson)`.
inline constexpr std::string_view kEventHook = "_emit";

// The script that defines window.__VO__.
std::string_view page_interface_script();

}  // namespace vo::shell
