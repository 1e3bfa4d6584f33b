// Custom URL schemes: plain request and answer values, and the one-answer responder.
//
// The shell calls a SchemeHandler on the main thread for each request of a page to a scheme the
// application registered. The handler may answer at once or move the SchemeResponder to any other
// thread and answer there; the shell finishes the request on the main thread. A responder dropped
// without an answer answers 500, so every request is finished exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/answer_once.h"
#include "shell/body_stream.h"

namespace vo::shell {

using Header = std::pair<std::string, std::string>;

struct SchemeRequest {
  std::string window;  // label of the window whose page asked ("" when it cannot be told)
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string uri;     // the whole address, e.g. "velmo://example.org/oyna?x=1"
  std::vector<Header> headers;
  std::string body;
};

struct SchemeResponse {
  int status = 200;
  std::string reason;  // empty: the usual phrase of the status
  // Sent as they stand; "Content-Type" (any letter case) also sets the response's content type.
  std::vector<Header> headers;
  std::string body;
  // When set, the body comes from this stream after the head goes out, and `body` stays empty:
  // the shell hands the bytes to the page as they come. `stream_length` is the body's length when
  // it is known, else -1.
  std::shared_ptr<BodyStream> stream;
  std::int64_t stream_length = -1;
};

// The value of the first header named `name` (ASCII letter case ignored), or nullptr.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name);

class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;
  explicit SchemeResponder(Sink sink);

  // Answers the request; any thread. Returns false when it was answered already.
  bool respond(SchemeResponse response) const { return once_.answer(std::move(response)); }
  bool answered() const { return once_.answered(); }

 private:
  AnswerOnce<SchemeResponse> once_;
};

using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

}  // namespace vo::shell
