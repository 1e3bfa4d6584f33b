#include "app/net/url_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/text.h"

namespace vo::net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct PartDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using Part = std::unique_ptr<char, PartDeleter>;

bool is_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// One part of a parsed URL, "" when it has none.
std::string part_of(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  const Part owned(raw);
  return std::string(owned.get());
}

}  // namespace

vo::Result<UrlScheme> sendable_url(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), is_control)) {
    return fail("URL holds a control character");
  }
  const std::string text(url);
  const UrlHandle parsed(curl_url());
  if (!parsed) return fail("out of memory");
  // No flags: no scheme is guessed, and schemes the library does not know are refused.
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
  if (code == CURLUE_UNSUPPORTED_SCHEME || code == CURLUE_BAD_SCHEME) {
    return fail(vo::format("not an http or https URL: \"{}\"", text));
  }
  if (code == CURLUE_NO_HOST) return fail(vo::format("URL without a host: \"{}\"", text));
  if (code != CURLUE_OK) {
    return fail(vo::format("malformed URL \"{}\" ({})", text, curl_url_strerror(code)));
  }
  const std::string scheme = part_of(parsed.get(), CURLUPART_SCHEME);  // lower case
  if (scheme != "http" && scheme != "https") {
    return fail(vo::format("not an http or https URL: \"{}\"", text));
  }
  // The parser also takes "http:/x" and "http:///x" for the host "x": a host follows exactly two
  // slashes, or there is none.
  const std::string_view after_scheme = url.substr(url.find(':') + 1);
  if (part_of(parsed.get(), CURLUPART_HOST).empty() || !after_scheme.starts_with("//") ||
      after_scheme.starts_with("///")) {
    return fail(vo::format("URL without a host: \"{}\"", text));
  }
  return scheme == "https" ? UrlScheme::kHttps : UrlScheme::kHttp;
}

std::string_view redirect_schemes(UrlScheme scheme) {
  return scheme == UrlScheme::kHttps ? "https" : "http,https";
}

}  // namespace vo::net
