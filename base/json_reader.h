// A strict pull reader for the JSON documents this system reads: manifests, version documents,
// shard index files, settings and state files.
//
// The reader walks one in-memory document once, front to back, and never builds a tree: the caller
// asks for exactly the value it expects next (an unsigned integer of a given width, a string, an
// array, an object) and the reader either delivers it or records an error. Errors are sticky: the
// first one is kept, every later call fails at once, and error() gives it as
// "<what went wrong> at line L column C". The wording follows the common serde-style phrasing
// ("invalid type: string \"3\", expected u32", "missing field `seq`", "trailing characters").
//
// Strictness: integers only from JSON numbers without fraction or exponent, texts only from JSON
// strings (valid UTF-8, standard escapes), at most 128 levels of nested arrays and objects, and
// only JSON whitespace (space, tab, line feed, carriage return) around the document; a byte-order
// mark is not whitespace.
//
// The struct helpers below (read_struct, read_tuple_struct, read_seq, read_map) give the accepted
// forms of records: a struct reads from an object (unknown keys skipped, a repeated field refused,
// missing fields named in declaration order) or from an array of its fields in order.
//
// A Reader is a single-threaded object; the text it reads must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vo::json {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // True once any call has failed.
  bool failed() const { return failed_; }
  // The first error as "<message> at line L column C"; empty while !failed().
  std::string error() const;

  // Records `message` at the current position (unless an error is already recorded); returns
  // false so that callers can write `return r.fail(...)`.
  bool fail(std::string message);
  // "invalid type: <what the next value is>, expected <expected>", without consuming it.
  bool fail_invalid_type(std::string_view expected);

  // The first byte of the next value after whitespace, or '\0' at the end of the text. Does not
  // consume anything. The byte tells the value's kind: '{', '[', '"', '-' or a digit, 't', 'f',
  // 'n'; anything else is not a JSON value.
  char peek() {
    if (failed_) return '\0';
    skip_whitespace();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  // Unsigned integers of the exact width; `expected` in errors is "u32", "u64" or "u128".
  // Negative or too large: invalid value; fraction, exponent or any non-number: invalid type.
  bool read_u32(std::uint32_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_u128(unsigned __int128& out);
  // Any JSON number (integer, fraction or exponent form) as a double ("f64" in errors); a number
  // too large for a double is "number out of range".
  bool read_f64(double& out);
  // The literal null, when it is next: consumes it and returns true. Otherwise consumes nothing
  // and returns false (check failed() to tell a malformed document from another value).
  bool read_null();
  // A JSON string, unescaped, into `out` (replacing its content).
  bool read_string(std::string& out);
  // A JSON string: `out` views the text itself when the string has no escapes, else `scratch`,
  // which then holds the unescaped bytes. Valid until the next call that uses `scratch`.
  bool read_string_view(std::string_view& out, std::string& scratch);
  // Skips one value of any kind (nesting limit applies).
  bool skip_value();

  // Arrays. begin_array consumes "[" (anything else fails as invalid type with `expected`).
  // next_element then says, before each element, whether one follows (consuming the "," between
  // elements) or the array has ended (consuming "]"); "[1,]" fails with "trailing comma".
  bool begin_array(std::string_view expected);
  bool next_element(bool& more);
  // For arrays of a fixed length: after the last expected element, the array must end here;
  // another element fails with "trailing characters", a dangling "," with "trailing comma".
  bool end_array();

  // Objects. begin_object consumes "{"; next_key reads the next key and its ":", or sees the
  // closing "}" and sets more = false. Keys must be strings ("key must be a string").
  bool begin_object(std::string_view expected);
  bool next_key(std::string_view& key, std::string& scratch, bool& more);

  // After the document: only whitespace may remain ("trailing characters" otherwise).
  bool finish();

  // Byte offset of the reader in the text.
  size_t position() const { return pos_; }

 private:
  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }
  bool enter();  // one level deeper; fails past the nesting limit
  void leave() { --depth_; }
  template <class U>
  bool read_unsigned(U& out, std::string_view expected);
  bool scan_string(std::string_view& out, std::string& scratch);
  bool read_escape(std::string& out);
  bool read_hex4(std::uint32_t& value);
  bool scan_number(bool& negative, bool& integral, size_t& begin, size_t& end);
  bool expect_literal(std::string_view word);
  std::string describe_next();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Set by begin_array/begin_object until the first next_element/next_key: no comma is due yet.
  bool just_opened_ = false;
  bool failed_ = false;
  std::string message_;
  size_t error_pos_ = 0;
};

// Reads a struct named `name` (for instance "Top") whose fields, in declaration order, are
// `fields`. `read_field(i)` reads the value of field i and returns false on failure. Object form:
// any key order, unknown keys skipped, a field given twice is "duplicate field `f`", the first
// missing field in declaration order is "missing field `f`". Array form: the fields in order;
// a short array is "invalid length n, expected struct <name> with <count> elements".
template <class ReadField>
bool read_struct(Reader& r, std::string_view name, std::span<const std::string_view> fields,
                 ReadField&& read_field);

// A tuple struct: array form only ("tuple struct <name>", "... with <count> elements").
template <class ReadField>
bool read_tuple_struct(Reader& r, std::string_view name, size_t count, ReadField&& read_field);

// A list: `read_element()` is called for every element in order ("a sequence" when not an array).
template <class ReadElement>
bool read_seq(Reader& r, ReadElement&& read_element);

// A map with string keys: `read_entry(key)` reads the value of each member in order ("a map" when
// not an object). What a repeated key means is the caller's decision.
template <class ReadEntry>
bool read_map(Reader& r, ReadEntry&& read_entry);

// ---- implementation of the templates ----

namespace detail {
bool struct_length_error(Reader& r, size_t got, std::string_view kind, std::string_view name,
                         size_t count);
bool missing_field(Reader& r, std::string_view field);
bool duplicate_field(Reader& r, std::string_view field);
}  // namespace detail

template <class ReadField>
bool read_struct(Reader& r, std::string_view name, std::span<const std::string_view> fields,
                 ReadField&& read_field) {
  const char next = r.peek();
  if (next == '[') {
    if (!r.begin_array({})) return false;
    for (size_t i = 0; i < fields.size(); ++i) {
      bool more = false;
      if (!r.next_element(more)) return false;
      if (!more) return detail::struct_length_error(r, i, "struct", name, fields.size());
      if (!read_field(i)) return false;
    }
    return r.end_array();
  }
  if (next != '{') return r.fail_invalid_type(std::string("struct ").append(name));
  if (!r.begin_object({})) return false;
  // At most 64 fields: a bit per field.
  std::uint64_t seen = 0;
  std::string scratch;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!r.next_key(key, scratch, more)) return false;
    if (!more) break;
    size_t i = 0;
    while (i < fields.size() && fields[i] != key) ++i;
    if (i == fields.size()) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen & (std::uint64_t{1} << i)) return detail::duplicate_field(r, fields[i]);
    seen |= std::uint64_t{1} << i;
    if (!read_field(i)) return false;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i))) return detail::missing_field(r, fields[i]);
  }
  return true;
}

template <class ReadField>
bool read_tuple_struct(Reader& r, std::string_view name, size_t count, ReadField&& read_field) {
  if (r.peek() != '[') return r.fail_invalid_type(std::string("tuple struct ").append(name));
  if (!r.begin_array({})) return false;
  for (size_t i = 0; i < count; ++i) {
    bool more = false;
    if (!r.next_element(more)) return false;
    if (!more) return detail::struct_length_error(r, i, "tuple struct", name, count);
    if (!read_field(i)) return false;
  }
  return r.end_array();
}

template <class ReadElement>
bool read_seq(Reader& r, ReadElement&& read_element) {
  if (!r.begin_array("a sequence")) return false;
  for (;;) {
    bool more = false;
    if (!r.next_element(more)) return false;
    if (!more) return true;
    if (!read_element()) return false;
  }
}

template <class ReadEntry>
bool read_map(Reader& r, ReadEntry&& read_entry) {
  if (!r.begin_object("a map")) return false;
  std::string scratch;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!r.next_key(key, scratch, more)) return false;
    if (!more) return true;
    if (!read_entry(key)) return false;
  }
}

}  // namespace vo::json
