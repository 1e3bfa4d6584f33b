// The custom-scheme adapter of the GTK backend: WebKit's request copied into a SchemeRequest, and
// a SchemeResponse turned into WebKit's response. A whole body is handed to WebKit without a copy
// (WebKit's stream owns the bytes and frees them once it has read them); a streamed body
// (SchemeResponse::stream) becomes an input stream that WebKit reads, on the main thread and
// without blocking it, as the bytes arrive, never far ahead of what the page has taken.
//
// Main thread only: WebKit's objects live there.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/scheme.h"

namespace vo::shell {

// The request's method, address, headers and body (read whole); the window is left empty.
SchemeRequest copy_scheme_request(WebKitURISchemeRequest* request);

// The input stream of `response`'s body: the body's bytes, moved out of `response`, or a reader
// of response.stream. The streamed bodies read for one `page` (null: none known) run at most a
// few MiB ahead of what the page's web process has taken. Returns a new reference.
GInputStream* body_input_stream(SchemeResponse& response, WebKitWebView* page);

// WebKit's response for `response` (status, reason, headers, content type, the body as
// body_input_stream). Returns a new reference; with `body`, also a new reference to the body's
// stream there (for a reader that stands in for WebKit).
WebKitURISchemeResponse* webkit_response_of(SchemeResponse response, WebKitWebView* page,
                                            GInputStream** body = nullptr);

// Finishes `request` with `response`.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response);

}  // namespace vo::shell
