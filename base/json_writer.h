// json::Writer: the one writer of JSON texts of ours, for every record and state file the
// launcher writes (settings.json, Info, the progress payloads, the check's summary,
// state/packstat.json, state/groups.json). Keys come out in the order they are written; the text
// is compact, or pretty with a 2-space indent (one member per line, "key": value).
//
// The caller writes a well-formed sequence: inside an object, key() before every value; the
// writer does not check it. Strings are written with append_json_string (quotes, backslashes and
// control characters escaped), numbers with their shortest exact text (json_number for doubles,
// null when not finite). A Writer is a plain value used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::json {

class Writer {
 public:
  enum class Style { kCompact, kPretty };

  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }

  // The name of the next member of the open object.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& number(std::uint64_t value);
  Writer& number(unsigned __int128 value);
  // null when `value` is NaN or infinite.
  Writer& number(double value);
  Writer& boolean(bool value);
  Writer& null();
  // The text, or null when there is none.
  Writer& string_or_null(const std::optional<std::string>& text);
  // The number, or null when there is none or it is not finite.
  Writer& number_or_null(std::optional<double> value);

  // The text written so far.
  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  Writer& open(char bracket);
  Writer& close(char bracket);
  // Separates the next value (or key) from what came before it.
  void before_value();
  void new_line();

  const Style style_;
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool after_key_ = false;   // a key was written; its value comes next
};

}  // namespace vo::json
