/*
 * Takes one page message through parsing, the grant and origin check, and on to a shell dialog or
 * the installed handler. A single Responder, made before the first check, carries the outcome of
 * every path. Dialog callbacks and the Invocation hold copies of it, so an answer may come after
 * dispatch has returned.
 */
#include "shell/dispatch.h"

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace vo::shell {

using nlohmann::json;

void Dispatcher::dispatch(const PageMessage& msg, Shell& shell,
                          std::function<void(Reply)> sink) const {
  // Text that doesn't parse yields a discarded value rather than an exception; is_object() is then
  // false and name stays empty.
  json parsed = json::parse(msg.text, nullptr, /*allow_exceptions=*/false);
  std::string name;
  if (parsed.is_object()) {
    auto cmd = parsed.find("cmd");
    if (cmd != parsed.end() && cmd->is_string()) name = cmd->get<std::string>();
  }
  Responder reply(name, std::move(sink));

  // The grant first: a window without one learns nothing, not even whether its message parsed.
  const WindowGrant* grant = table_->find(msg.window);
  if (!grant || origin_of(msg.page_uri) != app_origin_) {
    reply.reject(not_allowed_text(msg.window, name));
    return;
  }
  if (name.empty()) {
    reply.reject("malformed command message");
    return;
  }
  // A non-empty name means parsed is an object, so find is valid here.
  auto args_it = parsed.find("args");
  auto args = args_it == parsed.end() ? Result<CommandArgs>(CommandArgs(name))
                                      : CommandArgs::parse(name, args_it->dump());
  if (!args) {
    reply.reject(args.error());
    return;
  }

  if (name.starts_with(kShellOpPrefix)) {
    std::string_view op = std::string_view(name).substr(kShellOpPrefix.size());
    // An operation unknown to the shell but absent from the grant ends here as not allowed, not as
    // not found.
    if (!grant->operations.contains(std::string(op))) {
      reply.reject(not_allowed_text(msg.window, name));
      return;
    }
    shell_operation(op, msg.window, *args, reply, shell);
    return;
  }
  if (!grant->commands) {
    reply.reject(not_allowed_text(msg.window, name));
    return;
  }
  if (!handler_) {
    reply.reject(not_found_text(name));
    return;
  }
  Invocation inv{msg.window, name, std::move(args).value(), reply};
  try {
    // False means the handler doesn't know the name; a known command returns true even when it
    // rejects.
    if (!handler_(inv)) reply.reject(not_found_text(name));
  } catch (const std::exception& e) {
    reply.reject(e.what());
  } catch (...) {
    reply.reject("command " + name + " failed");
  }
}

void Dispatcher::shell_operation(std::string_view op, const std::string& window,
                                 const CommandArgs& args, const Responder& reply,
                                 Shell& shell) const {
  if (op == kOpAsk) {
    auto message = args.text("message");
    if (!message) return (void)reply.reject(message.error());
    auto title = args.text("title");
    if (!title) return (void)reply.reject(title.error());
    shell.ask({*message, *title, window},
              [reply](bool yes) { reply.resolve(yes ? "true" : "false"); });
    return;
  }
  if (op == kOpPickFolder) {
    auto title = args.text("title");
    if (!title) return (void)reply.reject(title.error());
    shell.pick_folder(*title, window, [reply](std::optional<std::string> path) {
      // A path may hold bytes that aren't UTF-8, on which a plain dump would throw; replace
      // substitutes them, so the page still gets a reply.
      reply.resolve(path ? json(*path).dump(-1, ' ', false, json::error_handler_t::replace)
                         : "null");
    });
    return;
  }
  reply.reject(not_found_text(std::string(kShellOpPrefix) + std::string(op)));
}

}  // namespace vo::shell
