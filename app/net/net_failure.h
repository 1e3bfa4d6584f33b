// How a failed request is told to the user and what kind of failure it is: "offline: ..." is what
// the launcher page keys on when the patch server cannot be reached. Pure functions; callable from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "app/net/http_client.h"
#include "base/result.h"

namespace vo::net {

// "offline: {label}: {text}" when no connection was made or a time-out elapsed, else
// "{label}: {text}".
std::string net_error_text(std::string_view label, const Error& error);

// The kind of a failed request: kOffline when no connection was made or a time-out elapsed,
// kHttpStatus for a refused status, else kOther.
vo::ErrorKind failure_kind(const Error& error);

// A failed request as the check and the HD downloader report it: the text of net_error_text, with
// failure_kind.
vo::Error net_failure(std::string_view label, const Error& error);

}  // namespace vo::net
