/*
 * Turns the text of a page's call into typed arguments and guards the reply that goes back. Parsed
 * arguments sit behind a shared pointer to const, so copies of CommandArgs share one object that
 * no lookup changes. Each typed lookup goes through find() and reports a missing key before a
 * wrong type. On the way back, resolve, reject and answer all end in the same AnswerOnce, which is
 * built with the no-reply rejection as its fallback.
 */
#include "shell/command.h"

#include <nlohmann/json.hpp>

namespace vo::shell {

using Json = nlohmann::json;

struct CommandArgs::Object {
  // Starts as {} rather than the library's default null, so all_json() of arguments built from a
  // command name alone gives {}.
  Json value = Json::object();
};

namespace {

std::string argument_error(std::string_view command, std::string_view key, std::string_view what) {
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) +
         "`: " + std::string(what);
}

}  // namespace

CommandArgs::CommandArgs(std::string command)
    : command_(std::move(command)), object_(std::make_shared<const Object>()) {}

CommandArgs::CommandArgs(std::string command, std::shared_ptr<const Object> object)
    : command_(std::move(command)), object_(std::move(object)) {}

Result<CommandArgs> CommandArgs::parse(std::string_view command, std::string_view text) {
  auto object = std::make_shared<Object>();
  // With exceptions off, a syntax error gives a discarded value, which is not an object. The one
  // check below therefore covers broken text as well as [] or null.
  object->value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object->value.is_object()) {
    return fail("invalid arguments of command `" + std::string(command) + "`: not a JSON object");
  }
  return CommandArgs(std::string(command), std::move(object));
}

namespace {

// The value under `key`, or nullptr when the key is missing.
const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<bool> CommandArgs::boolean(std::string_view key) const {
  const Json* v = find(object_->value, key);
  if (!v) return fail(argument_error(command_, key, "missing"));
  if (!v->is_boolean()) return fail(argument_error(command_, key, "not a boolean"));
  return v->get<bool>();
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  const Json* v = find(object_->value, key);
  if (!v) return fail(argument_error(command_, key, "missing"));
  if (!v->is_string()) return fail(argument_error(command_, key, "not a string"));
  return v->get<std::string>();
}

Result<double> CommandArgs::number(std::string_view key) const {
  const Json* v = find(object_->value, key);
  if (!v) return fail(argument_error(command_, key, "missing"));
  if (!v->is_number()) return fail(argument_error(command_, key, "not a number"));
  return v->get<double>();
}

Result<std::int64_t> CommandArgs::integer(std::string_view key) const {
  const Json* v = find(object_->value, key);
  if (!v) return fail(argument_error(command_, key, "missing"));
  if (v->is_number_integer()) {
    // The library keeps non-negative integers as unsigned, so 9223372036854775808 would turn
    // negative in the signed read below. A literal too large even for 64 unsigned bits is parsed
    // as floating point and ends as "not an integer".
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      return fail(argument_error(command_, key, "out of range"));
    }
    return v->get<std::int64_t>();
  }
  return fail(argument_error(command_, key, "not an integer"));
}

Result<std::string> CommandArgs::json(std::string_view key) const {
  const Json* v = find(object_->value, key);
  if (!v) return fail(argument_error(command_, key, "missing"));
  return v->dump();
}

std::string CommandArgs::all_json() const {
  return object_->value.dump();
}

bool is_json(std::string_view text) {
  return Json::accept(text);
}

std::string not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string not_allowed_text(std::string_view window, std::string_view command) {
  return "not allowed: window `" + std::string(window) + "` may not call `" + std::string(command) +
         "`";
}

std::string no_reply_text(std::string_view command) {
  return "command " + std::string(command) + " ended without a reply";
}

Responder::Responder(std::string command, std::function<void(Reply)> sink)
    : once_(std::move(sink), Reply::rejection(no_reply_text(command))) {}

bool Responder::resolve(std::string text) const {
  // Checked before once_ is touched, because the first answer uses it up. Broken text spends that
  // answer on the rejection, so the result is true when the rejection was the one used.
  if (!Json::accept(text)) return reject("the command's reply is not JSON");
  return once_.answer(Reply::success(std::move(text)));
}

bool Responder::reject(std::string text) const {
  return once_.answer(Reply::rejection(std::move(text)));
}

bool Responder::answer(Result<std::string> value) const {
  // The error text goes to the page unchanged, while a value still has to pass the JSON check in
  // resolve().
  if (!value) return reject(value.error());
  return resolve(std::move(value).value());
}

}  // namespace vo::shell
