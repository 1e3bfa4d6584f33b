#include "shell/gtk/gtk_scheme.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vo::shell {

namespace {

// ---- an input stream over a BodyStream ----
//
// WebKit reads the body with asynchronous reads on the main thread. A read that finds no bytes
// waiting is kept (one at a time, as GInputStream allows) and completed on the main thread when
// the writer's thread says that bytes, the end or a failure have come, or when the read is
// cancelled. Nothing of the GObject is touched off the main thread: the writer's wake and the
// cancellation only queue an idle callback that reaches the stream through a Link, which the
// stream's finalizer clears (the finalizer and the callbacks all run on the main thread).

struct VoBodyInput;

struct Link {
  VoBodyInput* input = nullptr;  // null once the stream is finalized; main thread only
};

void try_complete(VoBodyInput* self);

// ---- how much of the streamed bodies a page has not taken yet ----
//
// WebKit reads a body stream as fast as it can and sends each piece to the page's web process,
// where it is queued until that process takes it; nothing slows the reading down, so bodies that
// arrive faster than the page's process takes them would pile up in this process. PageFlow keeps
// that pile bounded: the streamed bytes handed to WebKit for one web view run at most kWindow
// ahead of those the page's process has taken. What it has taken is learnt from fences: a small
// request to the web process (whether an editing command can run, which changes nothing), whose
// answer comes back only once the process has dealt with every message sent to it before, the
// pieces of every body among them.
class PageFlow {
 public:
  explicit PageFlow(WebKitWebView* view) { g_weak_ref_init(&view_, view); }
  ~PageFlow() { g_weak_ref_clear(&view_); }
  PageFlow(const PageFlow&) = delete;
  PageFlow& operator=(const PageFlow&) = delete;

  // Whether another piece may go to WebKit now.
  bool may_send() const { return sent_ - taken_ < kWindow; }
  // The read behind `link` waits until the window opens again.
  void wait(const std::shared_ptr<Link>& link) { waiting_.push_back(link); }
  // `size` bytes went to WebKit; sends a fence every kFenceEvery bytes.
  void sent(std::size_t size, const std::shared_ptr<PageFlow>& self) {
    sent_ += size;
    if (sent_ - fenced_ < kFenceEvery) return;
    fenced_ = sent_;
    GObject* view = static_cast<GObject*>(g_weak_ref_get(&view_));
    if (view == nullptr) {
      taken_ = sent_;  // no page is left to take anything
      return;
    }
    webkit_web_view_can_execute_editing_command(WEBKIT_WEB_VIEW(view), WEBKIT_EDITING_COMMAND_COPY,
                                                nullptr, &PageFlow::on_fence,
                                                new Fence{self, sent_});
    g_object_unref(view);
  }

  // The flow of `view`'s page, made on first use and kept with the view.
  static std::shared_ptr<PageFlow> of(WebKitWebView* view) {
    static const char* const kKey = "vo-page-flow";
    if (auto* flow =
            static_cast<std::shared_ptr<PageFlow>*>(g_object_get_data(G_OBJECT(view), kKey))) {
      return *flow;
    }
    auto* flow = new std::shared_ptr<PageFlow>(std::make_shared<PageFlow>(view));
    g_object_set_data_full(
        G_OBJECT(view), kKey, flow,
        +[](gpointer p) { delete static_cast<std::shared_ptr<PageFlow>*>(p); });
    return *flow;
  }

 private:
  static constexpr std::uint64_t kWindow = 8 << 20;
  static constexpr std::uint64_t kFenceEvery = 1 << 20;

  struct Fence {
    std::shared_ptr<PageFlow> flow;
    std::uint64_t sent;  // the bytes sent before the fence
  };

  static void on_fence(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Fence> fence(static_cast<Fence*>(data));
    // Whatever the answer (an error when the page's process has gone), the process has dealt with
    // everything sent before the fence.
    webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    PageFlow& flow = *fence->flow;
    flow.taken_ = std::max(flow.taken_, fence->sent);
    std::vector<std::weak_ptr<Link>> waiting = std::exchange(flow.waiting_, {});
    for (const std::weak_ptr<Link>& w : waiting) {
      if (std::shared_ptr<Link> link = w.lock(); link && link->input) try_complete(link->input);
    }
  }

  GWeakRef view_;
  std::uint64_t sent_ = 0;    // streamed bytes handed to WebKit
  std::uint64_t taken_ = 0;   // of those, the bytes the page's process has dealt with
  std::uint64_t fenced_ = 0;  // the bytes sent when the last fence went
  std::vector<std::weak_ptr<Link>> waiting_;  // reads held back by the window
};

struct VoBodyInput {
  GInputStream parent;
  std::shared_ptr<BodyStream>* body;  // owned
  std::shared_ptr<Link>* link;        // owned
  std::shared_ptr<PageFlow>* flow;    // owned; null when no page is known
  GTask* pending;                     // the read that waits for bytes, or null
  void* buffer;                       // where the pending read's bytes go
  gsize count;                        // how many it takes at most
  GCancellable* cancellable;          // the pending read's, or null
  gulong cancel_handler;              // its handler, or 0
};

struct VoBodyInputClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(VoBodyInput, vo_body_input, G_TYPE_INPUT_STREAM)

VoBodyInput* as_body_input(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, vo_body_input_get_type(), VoBodyInput);
}

// Queues try_complete for the stream behind `link` on the main thread. Any thread.
void complete_on_main(const std::shared_ptr<Link>& link) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        if (VoBodyInput* input = (*static_cast<std::shared_ptr<Link>*>(p))->input) {
          try_complete(input);
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Link>(link),
      +[](gpointer p) { delete static_cast<std::shared_ptr<Link>*>(p); });
}

// Hands the pending read its outcome.
void settle(VoBodyInput* self, gssize size, GError* error) {
  if (self->cancel_handler != 0) {
    g_cancellable_disconnect(self->cancellable, self->cancel_handler);
    self->cancel_handler = 0;
  }
  self->cancellable = nullptr;
  GTask* task = std::exchange(self->pending, nullptr);
  if (error != nullptr) {
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, size);
  }
  g_object_unref(task);
}

void try_complete(VoBodyInput* self) {
  if (self->pending == nullptr) return;
  GError* cancelled = nullptr;
  if (g_cancellable_set_error_if_cancelled(self->cancellable, &cancelled)) {
    settle(self, -1, cancelled);
    return;
  }
  PageFlow* flow = self->flow != nullptr ? self->flow->get() : nullptr;
  if (flow != nullptr && !flow->may_send()) {
    flow->wait(*self->link);
    return;
  }
  BodyStream& body = **self->body;
  const BodyStream::Read r = body.read({static_cast<char*>(self->buffer), self->count});
  switch (r.state) {
    case BodyStream::State::bytes:
      if (flow != nullptr) flow->sent(r.size, *self->flow);
      settle(self, static_cast<gssize>(r.size), nullptr);
      return;
    case BodyStream::State::end:
      settle(self, 0, nullptr);
      return;
    case BodyStream::State::failed:
      settle(self, -1, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, "the body broke"));
      return;
    case BodyStream::State::pending:
      body.when_readable([link = *self->link] { complete_on_main(link); });
      return;
  }
}

void read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  VoBodyInput* self = as_body_input(stream);
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  self->pending = task;
  self->buffer = buffer;
  self->count = count;
  self->cancellable = cancellable;
  if (cancellable != nullptr) {
    self->cancel_handler = g_cancellable_connect(
        cancellable, G_CALLBACK(+[](GCancellable*, gpointer p) {
          complete_on_main(*static_cast<std::shared_ptr<Link>*>(p));
        }),
        new std::shared_ptr<Link>(*self->link),
        +[](gpointer p) { delete static_cast<std::shared_ptr<Link>*>(p); });
  }
  try_complete(self);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// A blocking read, for callers that do not read asynchronously.
gssize read_blocking(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                     GError** error) {
  VoBodyInput* self = as_body_input(stream);
  const BodyStream::Read r = (*self->body)->read_waiting({static_cast<char*>(buffer), count});
  if (r.state == BodyStream::State::failed) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, "the body broke");
    return -1;
  }
  return r.state == BodyStream::State::bytes ? static_cast<gssize>(r.size) : 0;
}

gboolean close_stream(GInputStream* stream, GCancellable*, GError**) {
  (*as_body_input(stream)->body)->close();
  return TRUE;
}

void finalize(GObject* object) {
  VoBodyInput* self = as_body_input(object);
  (*self->body)->close();  // the writer stops at its next piece
  (*self->link)->input = nullptr;
  delete self->link;
  delete self->flow;
  delete self->body;
  G_OBJECT_CLASS(vo_body_input_parent_class)->finalize(object);
}

void vo_body_input_class_init(VoBodyInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = read_blocking;
  input->read_async = read_async;
  input->read_finish = read_finish;
  input->close_fn = close_stream;
}

void vo_body_input_init(VoBodyInput* self) {
  self->body = nullptr;
  self->link = nullptr;
  self->flow = nullptr;
  self->pending = nullptr;
  self->buffer = nullptr;
  self->count = 0;
  self->cancellable = nullptr;
  self->cancel_handler = 0;
}

GInputStream* new_body_input(std::shared_ptr<BodyStream> body, WebKitWebView* page) {
  auto* self = as_body_input(g_object_new(vo_body_input_get_type(), nullptr));
  self->body = new std::shared_ptr<BodyStream>(std::move(body));
  self->link = new std::shared_ptr<Link>(std::make_shared<Link>(Link{self}));
  if (page != nullptr) self->flow = new std::shared_ptr<PageFlow>(PageFlow::of(page));
  return G_INPUT_STREAM(self);
}

}  // namespace

SchemeRequest copy_scheme_request(WebKitURISchemeRequest* request) {
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<Header>*>(out)->emplace_back(name, value);
        },
        &req.headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[65536];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
  }
  return req;
}

GInputStream* body_input_stream(SchemeResponse& response, WebKitWebView* page) {
  if (response.stream) return new_body_input(std::move(response.stream), page);
  // The bytes change hands: the stream frees them once WebKit has read them and let it go.
  auto* owned = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer p) { delete static_cast<std::string*>(p); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

WebKitURISchemeResponse* webkit_response_of(SchemeResponse r, WebKitWebView* page,
                                            GInputStream** body) {
  const gint64 length = r.stream ? r.stream_length : static_cast<gint64>(r.body.size());
  GInputStream* stream = body_input_stream(r, page);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  if (body != nullptr) {
    *body = stream;
  } else {
    g_object_unref(stream);
  }
  const char* reason = r.reason.empty() ? soup_status_get_phrase(r.status) : r.reason.c_str();
  webkit_uri_scheme_response_set_status(response, r.status, reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (const std::string* type = find_header(r.headers, "Content-Type")) {
    webkit_uri_scheme_response_set_content_type(response, type->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  return response;
}

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  WebKitURISchemeResponse* answer =
      webkit_response_of(std::move(response), webkit_uri_scheme_request_get_web_view(request));
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

}  // namespace vo::shell
