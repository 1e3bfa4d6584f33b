#include "app/game/white_space.h"

#include <cstddef>

#include "base/text.h"

namespace vo::game {

namespace {

// Whether the code point at the start of `s` (of `length` bytes) is Unicode white space.
bool is_white_space(std::string_view s, std::size_t& length) {
  length = utf8_sequence_length(s);
  if (length == 0) return false;
  if (length == 1) {
    const char c = s[0];
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  for (std::string_view w : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                             "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                             "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    if (s.substr(0, length) == w) return true;
  }
  return false;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty() && is_white_space(s, n)) s.remove_prefix(n);
  for (;;) {
    // Find the last code point: step back over continuation bytes.
    std::size_t at = s.size();
    while (at > 0 && (static_cast<unsigned char>(s[at - 1]) & 0xC0) == 0x80) --at;
    if (at == 0) break;
    --at;
    if (!is_white_space(s.substr(at), n) || at + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace vo::game
