/*
 * Appends JSON text to one string as the calls arrive. Every key and value first passes through
 * before_value(), which uses the stack `empty_` and the flag `after_key_` to choose the separator.
 * open() and close() push and pop that stack, whose depth is also the indentation.
 */
#include "base/json_writer.h"

#include <cmath>

#include "base/text.h"

namespace vo::json {

void Writer::new_line() {
  out_.push_back('\n');
  out_.append(2 * empty_.size(), ' ');
}

void Writer::before_value() {
  // The key already wrote the comma and line break for this member, so its value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the top-level value
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (style_ == Style::kPretty) new_line();
}

Writer& Writer::open(char bracket) {
  // Must precede the push: the bracket is an item of the parent container, not of the new one.
  before_value();
  out_.push_back(bracket);
  empty_.push_back(true);
  return *this;
}

Writer& Writer::close(char bracket) {
  // An open container is required, since back() on an empty vector is undefined. Popping before
  // new_line() puts the bracket at the parent's indentation.
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (style_ == Style::kPretty && !was_empty) new_line();
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.append(style_ == Style::kPretty ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

Writer& Writer::number(std::uint64_t value) {
  before_value();
  out_.append(std::to_string(value));
  return *this;
}

Writer& Writer::number(unsigned __int128 value) {
  before_value();
  out_.append(u128_text(value));
  return *this;
}

Writer& Writer::number(double value) {
  before_value();
  out_.append(std::isfinite(value) ? json_number(value) : "null");
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::string_or_null(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}

Writer& Writer::number_or_null(std::optional<double> value) {
  return value ? number(*value) : null();
}

}  // namespace vo::json
