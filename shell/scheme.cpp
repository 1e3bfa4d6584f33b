/*
 * Finds headers by name and gives a responder its fallback answer, a plain-text 500.
 */
#include "shell/scheme.h"

#include "base/text.h"

namespace vo::shell {

// The result points into `headers` and must not be used once that vector changes or goes.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

namespace {

SchemeResponse unanswered() {
  SchemeResponse r;
  r.status = 500;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = "no response";
  return r;
}

}  // namespace

SchemeResponder::SchemeResponder(Sink sink) : once_(std::move(sink), unanswered()) {}

}  // namespace vo::shell
