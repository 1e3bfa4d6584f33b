/*
 * Recasts a transport error as the application's own error; error.offline() decides both the
 * text's prefix and the kind, so the two agree.
 */
#include "app/net/net_failure.h"

#include "base/text.h"

namespace vo::net {

std::string net_error_text(std::string_view label, const Error& error) {
  return vo::format(error.offline() ? "offline: {}: {}" : "{}: {}", label, error.text());
}

vo::ErrorKind failure_kind(const Error& error) {
  // Asked before the kind is compared, so an offline failure is kOffline whatever its kind.
  if (error.offline()) return vo::ErrorKind::kOffline;
  if (error.kind() == ErrorKind::kStatus) return vo::ErrorKind::kHttpStatus;
  return vo::ErrorKind::kOther;
}

vo::Error net_failure(std::string_view label, const Error& error) {
  return vo::Error(failure_kind(error), net_error_text(label, error));
}

}  // namespace vo::net
