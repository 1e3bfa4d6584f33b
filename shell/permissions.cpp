#include "shell/permissions.h"

#include <cctype>

namespace vo::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string origin_of(std::string_view uri) {
  std::size_t colon = uri.find("://");
  if (colon == std::string_view::npos || !is_scheme(uri.substr(0, colon))) return "";
  std::string_view rest = uri.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials never belong to the origin, and "a@b" must not pass for host "a".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty() || authority.front() == ':') return "";
  return lower(uri.substr(0, colon)) + "://" + lower(authority);
}

}  // namespace vo::shell
