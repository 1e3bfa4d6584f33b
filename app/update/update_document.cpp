#include "app/update/update_document.h"

#include <array>

#include "app/update/dotted_version.h"
#include "base/json_reader.h"
#include "base/text.h"

namespace vo::update {

namespace {

constexpr std::array<std::string_view, 5> kFields = {"version", "url", "sha256", "size",
                                                     "signature"};

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "http://" or "https://" followed by a host: the HTTP client refuses every other scheme anyway,
// but a relative or empty address is a publisher's mistake worth naming here.
bool is_absolute_http_url(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) {
      const std::string_view rest = url.substr(scheme.size());
      return !rest.empty() && rest.front() != '/';
    }
  }
  return false;
}

Status check_values(const UpdateDocument& d) {
  if (auto v = parse_version(d.version); !v) return v.take_error();
  if (!is_absolute_http_url(d.url)) return fail("url must be an absolute http or https URL");
  if (d.sha256.size() != 64 || !is_lower_hex(d.sha256)) {
    return fail("sha256 must be 64 lowercase hexadecimal digits");
  }
  if (d.size == 0 || d.size > kMaxLauncherSize) {
    return fail(vo::format("size must be between 1 and {} bytes", kMaxLauncherSize));
  }
  if (d.signature.empty()) return fail("signature must not be empty");
  return {};
}

}  // namespace

Result<UpdateDocument> read_update_document(std::string_view bytes) {
  json::Reader r(bytes);
  UpdateDocument d;
  auto read_field = [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_string(d.version);
      case 1:
        return r.read_string(d.url);
      case 2:
        return r.read_string(d.sha256);
      case 3:
        return r.read_u64(d.size);
      default:
        return r.read_string(d.signature);
    }
  };
  // An object only: the positional array form that the struct reader also knows is no form a
  // publisher writes.
  const bool read = r.peek() == '{' ? json::read_struct(r, "UpdateDocument", kFields, read_field)
                                    : r.fail_invalid_type("struct UpdateDocument");
  if (!read || !r.finish()) return fail(r.error());
  if (Status s = check_values(d); !s) return s.take_error();
  return d;
}

std::string signed_comment(std::string_view version, std::string_view platform) {
  return vo::format("velmo-launcher {} {}", version, platform);
}

}  // namespace vo::update
