// Feeds arbitrary bytes to the check of the URLs the HTTP client sends: it must refuse bad input
// with a text and never crash, and whatever it accepts must be free of control characters and
// begin with the scheme it reports.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/net/url_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto scheme = vo::net::sendable_url(url);
  if (!scheme) {
    if (scheme.error().empty()) __builtin_trap();
    return 0;
  }
  const bool control = std::any_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  std::string lower(url.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view prefix = *scheme == vo::net::UrlScheme::kHttps ? "https://" : "http://";
  if (control || !lower.starts_with(prefix)) __builtin_trap();
  return 0;
}
