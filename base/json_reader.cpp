#include "base/json_reader.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/decimal.h"
#include "base/text.h"

namespace vo::json {

namespace {

constexpr int kMaxDepth = 128;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Byte classes inside a string: plain, the closing quote, an escape, a control character, or the
// first byte of a multi-byte UTF-8 sequence.
enum : std::uint8_t { kPlain, kQuote, kEscape, kControl, kHigh };

constexpr std::array<std::uint8_t, 256> make_string_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 ? kControl : c >= 0x80 ? kHigh : kPlain;
  }
  t['"'] = kQuote;
  t['\\'] = kEscape;
  return t;
}
constexpr std::array<std::uint8_t, 256> kStringClass = make_string_classes();

// What a one-letter escape stands for ("\n" is a line feed); 0 for letters that are no escape.
constexpr std::array<char, 256> make_simple_escapes() {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}
constexpr std::array<char, 256> kSimpleEscape = make_simple_escapes();

// The position of the first byte at or after `pos` that is not plain string text (a quote, a
// backslash, a control character or a non-ASCII byte), eight bytes at a time while they are all
// plain.
size_t skip_plain(const unsigned char* s, size_t pos, size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  while (n - pos >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s + pos, 8);
    // A byte is special when it is below 0x20, is '"' or '\\', or has its high bit set.
    const std::uint64_t below = (w - kOnes * 0x20) & ~w;
    const std::uint64_t quote = ((w ^ (kOnes * '"')) - kOnes) & ~(w ^ (kOnes * '"'));
    const std::uint64_t slash = ((w ^ (kOnes * '\\')) - kOnes) & ~(w ^ (kOnes * '\\'));
    if (((below | quote | slash) & kHighs) | (w & kHighs)) break;
    pos += 8;
  }
  while (pos < n && kStringClass[s[pos]] == kPlain) ++pos;
  return pos;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A string value as the error texts show it: quoted, with quotes and backslashes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Reader::error() const {
  if (!failed_) return {};
  size_t line = 1;
  size_t line_start = 0;
  const size_t at = std::min(error_pos_, text_.size());
  for (size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count bytes from 1 at the offending byte; at the end of the text, the bytes read.
  const size_t column = at < text_.size() ? at - line_start + 1 : at - line_start;
  return vo::format("{} at line {} column {}", message_, line, column);
}

bool Reader::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    error_pos_ = pos_;
  }
  return false;
}

bool Reader::enter() {
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return true;
}

// Describes the value at the reader's position for an invalid-type text. Reads the value only to
// describe it; the position is restored.
std::string Reader::describe_next() {
  const size_t start = pos_;
  std::string what;
  const char c = text_[pos_];
  if (c == '"') {
    std::string_view s;
    std::string scratch;
    if (scan_string(s, scratch)) what = "string " + quoted(s);
  } else if (c == '-' || is_digit(c)) {
    bool negative = false, integral = false;
    size_t b = 0, e = 0;
    if (scan_number(negative, integral, b, e)) {
      what = std::string(integral ? "integer `" : "floating point `")
                 .append(text_.substr(b, e - b))
                 .append("`");
    }
  } else if (c == 't' || c == 'f') {
    what = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == 'n') {
    what = "null";
  } else if (c == '{') {
    what = "map";
  } else if (c == '[') {
    what = "sequence";
  }
  pos_ = start;
  return what;
}

bool Reader::fail_invalid_type(std::string_view expected) {
  const char c = peek();
  if (failed_) return false;
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  if (!(c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n' || c == '{' ||
        c == '[')) {
    return fail("expected value");
  }
  std::string what = describe_next();
  if (failed_) return false;  // the value itself was malformed; that error stands
  return fail(vo::format("invalid type: {}, expected {}", what, expected));
}

bool Reader::scan_number(bool& negative, bool& integral, size_t& begin, size_t& end) {
  const size_t n = text_.size();
  begin = pos_;
  negative = false;
  integral = true;
  if (pos_ < n && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return fail("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return fail("invalid number");
  } else if (is_digit(text_[pos_])) {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail("invalid number");
  }
  if (pos_ < n && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= n || !is_digit(text_[pos_])) return fail("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !is_digit(text_[pos_])) return fail("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  end = pos_;
  return true;
}

template <class U>
bool Reader::read_unsigned(U& out, std::string_view expected) {
  const char c = peek();
  if (failed_) return false;
  if (!(c == '-' || is_digit(c))) return fail_invalid_type(expected);
  if constexpr (!std::is_same_v<U, unsigned __int128>) {
    // The common case in one pass: at most 19 digits (no overflow possible), no leading zero, no
    // fraction or exponent after them. Anything else takes the careful path below.
    const size_t n = text_.size();
    size_t k = pos_;
    std::uint64_t value = 0;
    while (k < n && k - pos_ < 19 && is_digit(text_[k])) {
      value = value * 10 + static_cast<unsigned>(text_[k] - '0');
      ++k;
    }
    const bool leading_zero = text_[pos_] == '0' && k - pos_ > 1;
    const bool more =
        k < n && (is_digit(text_[k]) || text_[k] == '.' || text_[k] == 'e' || text_[k] == 'E');
    if (k > pos_ && !leading_zero && !more && value <= std::numeric_limits<U>::max()) {
      pos_ = k;
      out = static_cast<U>(value);
      return true;
    }
  }
  const size_t start = pos_;
  bool negative = false, integral = false;
  size_t b = 0, e = 0;
  if (!scan_number(negative, integral, b, e)) return false;
  const std::string_view digits = text_.substr(b, e - b);
  auto fail_at_start = [&](std::string message) {
    pos_ = start;
    return fail(std::move(message));
  };
  if (!integral) {
    return fail_at_start(
        vo::format("invalid type: floating point `{}`, expected {}", digits, expected));
  }
  if (negative) {
    return fail_at_start(vo::format("invalid value: integer `{}`, expected {}", digits, expected));
  }
  // A number above the field's width is an invalid value, however many digits it has; 128 bits
  // hold every value of every width, so a longer number is above all of them.
  using u128 = unsigned __int128;
  constexpr u128 kMax128 = ~u128{0};
  u128 value = 0;
  for (char d : digits) {
    const unsigned digit = static_cast<unsigned>(d - '0');
    // Only a number of 39 digits or more comes near the limit; the division is rare.
    if (value >= kMax128 / 10 && value > (kMax128 - digit) / 10) {
      return fail_at_start(
          vo::format("invalid value: integer `{}`, expected {}", digits, expected));
    }
    value = value * 10 + digit;
  }
  if constexpr (!std::is_same_v<U, u128>) {  // (numeric_limits knows no u128 in strict C++)
    if (value > std::numeric_limits<U>::max()) {
      return fail_at_start(
          vo::format("invalid value: integer `{}`, expected {}", digits, expected));
    }
  }
  out = static_cast<U>(value);
  return true;
}

bool Reader::read_f64(double& out) {
  const char c = peek();
  if (failed_) return false;
  if (!(c == '-' || is_digit(c))) return fail_invalid_type("f64");
  const size_t start = pos_;
  bool negative = false, integral = false;
  size_t b = 0, e = 0;
  if (!scan_number(negative, integral, b, e)) return false;
  // Every JSON number is valid: one beyond a double's range reads as an infinity or a zero.
  const auto value = read_decimal(text_.substr(b, e - b));
  if (!value) {
    pos_ = start;
    return fail("number out of range");
  }
  out = *value;
  return true;
}

bool Reader::read_null() {
  if (peek() != 'n') return false;
  return expect_literal("null");
}

bool Reader::read_u32(std::uint32_t& out) {
  return read_unsigned(out, "u32");
}
bool Reader::read_u64(std::uint64_t& out) {
  return read_unsigned(out, "u64");
}
bool Reader::read_u128(unsigned __int128& out) {
  return read_unsigned(out, "u128");
}

// Reads the string at pos_ (which holds '"'). The fast path returns a view of the text; the first
// escape switches to building the unescaped bytes in `scratch`.
bool Reader::scan_string(std::string_view& out, std::string& scratch) {
  const size_t n = text_.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  ++pos_;  // the opening quote
  const size_t begin = pos_;
  bool escaped = false;
  size_t run = pos_;  // start of the plain bytes not yet copied to scratch
  for (;;) {
    // Plain bytes are the common case: skip them in a tight loop.
    pos_ = skip_plain(s, pos_, n);
    if (escaped) scratch.append(text_.data() + run, pos_ - run);
    if (pos_ >= n) return fail("EOF while parsing a string");
    switch (kStringClass[s[pos_]]) {
      case kQuote:
        out = escaped ? std::string_view(scratch) : text_.substr(begin, pos_ - begin);
        ++pos_;
        return true;
      case kControl:
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      case kHigh: {
        const size_t len = utf8_sequence_length(text_.substr(pos_));
        if (len == 0) return fail("invalid unicode code point");
        if (escaped) scratch.append(text_.data() + pos_, len);
        pos_ += len;
        run = pos_;
        continue;
      }
      default:  // kEscape
        break;
    }
    if (!escaped) {
      scratch.assign(text_.data() + begin, pos_ - begin);
      escaped = true;
    }
    if (!read_escape(scratch)) return false;
    run = pos_;
  }
}

// Decodes the escape at pos_ (which holds the backslash) onto `out`.
bool Reader::read_escape(std::string& out) {
  const size_t n = text_.size();
  ++pos_;
  if (pos_ >= n) return fail("EOF while parsing a string");
  const char e = text_[pos_++];
  if (e != 'u') {
    const char plain = kSimpleEscape[static_cast<unsigned char>(e)];
    if (plain == 0) {
      --pos_;
      return fail("invalid escape");
    }
    out.push_back(plain);
    return true;
  }
  std::uint32_t cp = 0;
  if (!read_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (n - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      return fail("lone leading surrogate in hex escape");
    }
    pos_ += 2;
    std::uint32_t low = 0;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

bool Reader::read_hex4(std::uint32_t& value) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail("EOF while parsing a string");
  }
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit_value(text_[pos_]);
    if (d < 0) return fail("invalid escape");
    value = value << 4 | static_cast<std::uint32_t>(d);
    ++pos_;
  }
  return true;
}

bool Reader::read_string_view(std::string_view& out, std::string& scratch) {
  const char c = peek();
  if (failed_) return false;
  if (c != '"') return fail_invalid_type("a string");
  return scan_string(out, scratch);
}

bool Reader::read_string(std::string& out) {
  std::string_view view;
  std::string scratch;
  if (!read_string_view(view, scratch)) return false;
  if (view.data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(view);
  }
  return true;
}

bool Reader::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    // Point at the first byte that differs, or the end of the text.
    size_t i = 0;
    while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
    pos_ += i;
    return fail(pos_ >= text_.size() ? "EOF while parsing a value" : "expected ident");
  }
  pos_ += word.size();
  return true;
}

bool Reader::skip_value() {
  const char c = peek();
  if (failed_) return false;
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  switch (c) {
    case '{': {
      if (!begin_object({})) return false;
      std::string scratch;
      for (;;) {
        std::string_view key;
        bool more = false;
        if (!next_key(key, scratch, more)) return false;
        if (!more) return true;
        if (!skip_value()) return false;
      }
    }
    case '[': {
      if (!begin_array({})) return false;
      for (;;) {
        bool more = false;
        if (!next_element(more)) return false;
        if (!more) return true;
        if (!skip_value()) return false;
      }
    }
    case '"': {
      std::string_view s;
      std::string scratch;
      return scan_string(s, scratch);
    }
    case 't':
      return expect_literal("true");
    case 'f':
      return expect_literal("false");
    case 'n':
      return expect_literal("null");
    default:
      if (c == '-' || is_digit(c)) {
        bool negative = false, integral = false;
        size_t b = 0, e = 0;
        return scan_number(negative, integral, b, e);
      }
      return fail("expected value");
  }
}

bool Reader::begin_array(std::string_view expected) {
  if (peek() != '[') return fail_invalid_type(expected);
  if (!enter()) return false;
  ++pos_;
  just_opened_ = true;
  return true;
}

bool Reader::next_element(bool& more) {
  more = false;
  const char c = peek();
  if (failed_) return false;
  if (pos_ >= text_.size()) return fail("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    leave();
    just_opened_ = false;
    return true;
  }
  if (just_opened_) {
    just_opened_ = false;
    more = true;
    return true;
  }
  if (c != ',') return fail("expected `,` or `]`");
  ++pos_;
  const char after = peek();
  if (pos_ >= text_.size()) return fail("EOF while parsing a value");
  if (after == ']') return fail("trailing comma");
  more = true;
  return true;
}

bool Reader::end_array() {
  const char c = peek();
  if (failed_) return false;
  if (pos_ >= text_.size()) return fail("EOF while parsing a list");
  just_opened_ = false;
  if (c == ']') {
    ++pos_;
    leave();
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return fail("trailing comma");
  }
  return fail("trailing characters");
}

bool Reader::begin_object(std::string_view expected) {
  if (peek() != '{') return fail_invalid_type(expected);
  if (!enter()) return false;
  ++pos_;
  just_opened_ = true;
  return true;
}

bool Reader::next_key(std::string_view& key, std::string& scratch, bool& more) {
  more = false;
  char c = peek();
  if (failed_) return false;
  if (pos_ >= text_.size()) return fail("EOF while parsing an object");
  if (c == '}') {
    ++pos_;
    leave();
    just_opened_ = false;
    return true;
  }
  if (just_opened_) {
    just_opened_ = false;
  } else {
    if (c != ',') return fail("expected `,` or `}`");
    ++pos_;
    c = peek();
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (c == '}') return fail("trailing comma");
  }
  if (c != '"') return fail("key must be a string");
  if (!scan_string(key, scratch)) return false;
  if (peek() != ':') {
    return fail(pos_ >= text_.size() ? "EOF while parsing an object" : "expected `:`");
  }
  ++pos_;
  more = true;
  return true;
}

bool Reader::finish() {
  if (peek() != '\0' || pos_ < text_.size()) {
    if (!failed_) return fail("trailing characters");
  }
  return !failed_;
}

namespace detail {

bool struct_length_error(Reader& r, size_t got, std::string_view kind, std::string_view name,
                         size_t count) {
  return r.fail(
      vo::format("invalid length {}, expected {} {} with {} elements", got, kind, name, count));
}

bool missing_field(Reader& r, std::string_view field) {
  return r.fail(vo::format("missing field `{}`", field));
}

bool duplicate_field(Reader& r, std::string_view field) {
  return r.fail(vo::format("duplicate field `{}`", field));
}

}  // namespace detail

}  // namespace vo::json
