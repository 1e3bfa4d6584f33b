// The page's commands as the application sees them: named JSON arguments in, one reply out.
//
// A page calls a command by name with one JSON object of named arguments. The shell checks the
// caller against the permission table (permissions.h), then hands the application an Invocation.
// The handler either answers at once on the main thread or keeps a copy of the Responder and
// answers later from any thread; a Responder dropped without an answer rejects the call, so the
// page's promise always settles exactly once. CommandArgs and Responder may be used from any
// thread; CommandArgs is immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/answer_once.h"

namespace vo::shell {

// What the page receives: a success carrying a JSON value, or a rejection carrying a plain text
// (the page sees exactly that text, with no "Error: " prefix).
struct Reply {
  bool ok = false;
  std::string body;  // ok: JSON text of the value; otherwise the rejection text

  static Reply success(std::string json) { return {true, std::move(json)}; }
  static Reply rejection(std::string text) { return {false, std::move(text)}; }
  bool operator==(const Reply&) const = default;
};

// The named arguments of one call. Every lookup fails with the shell's argument error, which names
// the command and the key, when the key is missing or its value has another type (null included).
class CommandArgs {
 public:
  // Parses `json`; anything but a JSON object fails with an argument error naming `command`.
  static Result<CommandArgs> parse(std::string_view command, std::string_view json);
  // An empty argument object.
  explicit CommandArgs(std::string command);

  Result<bool> boolean(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  // Any JSON number.
  Result<double> number(std::string_view key) const;
  // A JSON integer that fits in 64 bits.
  Result<std::int64_t> integer(std::string_view key) const;
  // The argument as compact JSON text, whatever its type; fails only when the key is missing.
  Result<std::string> json(std::string_view key) const;
  // The whole argument object as compact JSON text.
  std::string all_json() const;

  const std::string& command() const { return command_; }

 private:
  struct Object;
  CommandArgs(std::string command, std::shared_ptr<const Object> object);
  std::string command_;
  std::shared_ptr<const Object> object_;  // never null
};

// Whether `text` is one complete JSON value.
bool is_json(std::string_view text);

// The shell's texts for refusals and for malformed calls. No part of the system compares them;
// they are written here once.
std::string not_found_text(std::string_view command);
std::string not_allowed_text(std::string_view window, std::string_view command);
std::string no_reply_text(std::string_view command);

// The reply channel of one call. Copies share one answer (see AnswerOnce).
class Responder {
 public:
  // `sink` receives the reply exactly once; an unanswered Responder rejects with no_reply_text.
  Responder(std::string command, std::function<void(Reply)> sink);

  // Resolves the page's promise with the JSON value `json`. Text that is not JSON rejects the call
  // instead (the page must never receive a broken value). Returns whether this answer was used.
  bool resolve(std::string json) const;
  bool resolve_null() const { return resolve("null"); }
  // Rejects the page's promise with the plain text.
  bool reject(std::string text) const;
  // A value as a success, an error as a rejection.
  bool answer(Result<std::string> json) const;
  // Whether an answer has been given.
  bool answered() const { return once_.answered(); }

 private:
  AnswerOnce<Reply> once_;
};

// One call that passed the permission check.
struct Invocation {
  std::string window;  // label of the calling window
  std::string command;
  CommandArgs args;
  Responder reply;
};

// The application's command handler, called on the main thread. Returns false when the command is
// not one of the application's (the shell then rejects the call with not_found_text); returning
// true without answering leaves the answer to a copy of `reply` kept by the handler.
using CommandHandler = std::function<bool(Invocation&)>;

}  // namespace vo::shell
