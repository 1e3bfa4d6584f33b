// The one place where a page's message becomes a call: decoding, the permission check, routing to
// the shell's own operations or to the application's command handler, and the guarantee that the
// caller gets exactly one reply. Shared by every backend and the fake.
//
// A message is the JSON text {"cmd": <name>, "args": <object>} that the page interface
// (page_interface.h) sends. Names that begin with "shell:" are the shell's operations
// ("shell:ask", "shell:pick_folder"); every other name is offered to the application's handler.
// Main thread only.
#pragma once

#include <functional>
#include <string>

#include "shell/command.h"
#include "shell/permissions.h"

namespace vo::shell {

class Shell;

inline constexpr std::string_view kShellOpPrefix = "shell:";

struct PageMessage {
  std::string window;    // label of the window whose page sent it
  std::string page_uri;  // the address of that page when it sent it
  std::string text;      // the message as sent
};

class Dispatcher {
 public:
  // `table` must outlive the dispatcher. Pages are answered only while they are of `app_origin`.
  Dispatcher(const PermissionTable* table, std::string app_origin)
      : table_(table), app_origin_(std::move(app_origin)) {}

  void set_handler(CommandHandler handler) { handler_ = std::move(handler); }

  // Answers `msg` through `sink` exactly once: a refusal (window without the grant, page of
  // another origin), a malformed message, an argument error or an unknown name at once; otherwise
  // whatever the operation or the handler answers, now or later, from any thread. A handler that
  // throws rejects the call with the exception's text.
  void dispatch(const PageMessage& msg, Shell& shell, std::function<void(Reply)> sink) const;

 private:
  void shell_operation(std::string_view op, const std::string& window, const CommandArgs& args,
                       const Responder& reply, Shell& shell) const;

  const PermissionTable* const table_;
  const std::string app_origin_;
  CommandHandler handler_;  // empty: every application command is not found
};

}  // namespace vo::shell
