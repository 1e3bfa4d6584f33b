#include "app/game/scheme_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "app/game/forward.h"
#include "app/game/response.h"
#include "app/net/http_client.h"
#include "app/store/store.h"
#include "base/log.h"
#include "base/mime.h"
#include "base/text.h"
#include "base/uri.h"
#include "deploy/deployment.h"

namespace vo::game {

namespace {

using shell::SchemeRequest;

constexpr std::string_view kPlainText = "text/plain";
constexpr std::string_view kPageType = "text/html; charset=utf-8";
constexpr std::string_view kReportPath = "/__test/report";
constexpr std::string_view kMapsPrefix = "assets/maps2/";

Answer offline_answer() {
  return respond(502, kPlainText, "offline");
}

Answer internal_error_answer() {
  return respond(500, kPlainText, "internal error");
}

// The answer to a path that is not forwarded because it would leave the base's path.
Answer not_found_answer() {
  return respond(404, kPlainText, "not found");
}

// A stored body longer than this goes to the page in pieces, unless it is a document that is
// rewritten or stripped; it is then never in memory whole.
constexpr std::uint64_t kWholeStoredLimit = 1 << 20;
// The bytes read and deciphered at a time for a body in pieces.
constexpr std::uint64_t kStoredPiece = 64 << 10;
// What a streamed body holds at most between the request's thread and the page.
constexpr std::size_t kStreamCapacity = 128 << 10;

// The one answer of a request, handed to the responder whole or with its body streaming, and in
// test mode the request's log line (for a streamed body once the body has ended, with the bytes
// that went out).
class Reply {
 public:
  Reply(const SchemeRequest& request, const shell::SchemeResponder& responder, bool test)
      : request_(request),
        responder_(responder),
        test_(test),
        start_(std::chrono::steady_clock::now()) {}

  void whole(Answer answer) {
    log(answer, answer.body.size());
    responder_.respond(std::move(answer));
  }

  // Hands `head` to the page with a body that comes through the returned writer; `length` is the
  // body's length when known, else -1.
  shell::BodyWriter streamed(Answer head, std::int64_t length) {
    auto stream = std::make_shared<shell::BodyStream>(kStreamCapacity, net::kStallLimit);
    shell::BodyWriter writer(stream, [this, head_only = head_of(head)](std::uint64_t bytes, bool) {
      log(head_only, bytes);
    });
    head.stream = std::move(stream);
    head.stream_length = length;
    responder_.respond(std::move(head));
    return writer;
  }

 private:
  // What the log line needs of an answer: its status and headers.
  static Answer head_of(const Answer& answer) {
    Answer head;
    head.status = answer.status;
    head.headers = answer.headers;
    return head;
  }

  void log(const Answer& answer, std::uint64_t bytes) const {
    if (!test_) return;
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const long long ms = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const bool from_net = shell::find_header(answer.headers, "x-vo-net") != nullptr;
    log_line(vo::format("game: {} {} {} {}B {}ms", answer.status, from_net ? "net" : "local",
                        escape_line_text(request_.uri), bytes, ms));
  }

  const SchemeRequest& request_;
  const shell::SchemeResponder& responder_;
  const bool test_;  // test mode: one line per answer
  const std::chrono::steady_clock::time_point start_;
};

// Whether the request's thread gives up waiting for the page: the application is ending.
std::function<bool()> quit_of(const Game& game) {
  return [stop = game.stop] { return stop.raised(); };
}

// The origin prefixes that normalize_path removes, in order; the web domain is fixed at build
// time, so they are made once.
const std::array<std::string, 4>& origin_prefixes() {
  static const std::array<std::string, 4> prefixes = [] {
    const std::string domain(deployment::web_domain());
    return std::array<std::string, 4>{game_origin() + "/", "velmo:/" + domain + "/",
                                      "https://" + domain + "/", "https:/" + domain + "/"};
  }();
  return prefixes;
}

// normalize_path of a raw path the caller gives up: a plain one keeps its buffer.
std::string normalized_path(std::string raw_path) {
  const std::size_t slashes = std::min(raw_path.find_first_not_of('/'), raw_path.size());
  const std::string_view rest = std::string_view(raw_path).substr(slashes);
  // Plain ASCII without a "%" decodes to itself and is valid UTF-8 as it stands.
  const bool plain = std::all_of(rest.begin(), rest.end(), [](char c) {
    return c != '%' && static_cast<unsigned char>(c) < 0x80;
  });
  std::string path;
  if (plain) {
    raw_path.erase(0, slashes);
    path = std::move(raw_path);
  } else {
    path = lossy_utf8(percent_decode(rest));
  }
  for (const std::string& prefix : origin_prefixes()) {
    if (path.starts_with(prefix)) path.erase(0, prefix.size());
  }
  return path;
}

// The record a request is served from: the main record when its group is ready, else its
// fallback record (whatever the state of the fallback's own group), else none.
const vopack::Rec* served_record(const Store& store, const vopack::Rec& main) {
  if (store.group_ready(store.catalog().group_of(main))) return &main;
  return main.alt.get();
}

std::string_view content_type_of(const vopack::Rec& served, std::string_view page_path) {
  return served.kind == 'p' ? kPageType : mime_for_path(page_path);
}

// Whether a group of the map is listed and not ready (at the catalog's group position).
bool map_has_incomplete_group(const Store& store, std::string_view map) {
  const vopack::Catalog& catalog = store.catalog();
  auto it = catalog.top.maps.find(std::string(map));
  if (it == catalog.top.maps.end()) return false;
  for (const std::string& name : it->second) {
    const std::uint16_t group = catalog.group_position(name);
    if (group != vopack::kNoGroup && !store.group_ready(group)) return true;
  }
  return false;
}

// What the request of one GET or HEAD wants.
struct PageRequest {
  const SchemeRequest& request;
  std::string_view page_path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> version;
  std::optional<std::string_view> map;
};

// Serves the bytes [range.start, range.end) of `rec` in pieces: the first piece and the last byte
// are read before the head goes out, so that a pack that cannot be read or ends early is found
// while the network can still answer; that read's error is then the result, and nothing is sent.
// while the network can still answer. Gives the read's error when that is so; true once answered.
Status stream_from_store(const Game& game, const vopack::Rec& rec, ByteRange range, Answer head,
                         std::string_view page_path, Reply& reply) {
  const Store& store = *game.store;
  const std::uint64_t first_end = std::min(range.end, range.start + kStoredPiece);
  Result<std::string> first = store.read_file(rec, ByteRange{range.start, first_end});
  if (!first) return first.take_error();
  if (first_end < range.end) {
    if (auto last = store.read_file(rec, ByteRange{range.end - 1, range.end}); !last) {
      return last.take_error();
    }
  }
  shell::BodyWriter body =
      reply.streamed(std::move(head), static_cast<std::int64_t>(range.end - range.start));
  const std::function<bool()> quit = quit_of(game);
  if (!body.write(std::move(first).value(), quit)) return {};
  for (std::uint64_t at = first_end; at < range.end; at += kStoredPiece) {
    Result<std::string> piece =
        store.read_file(rec, ByteRange{at, std::min(range.end, at + kStoredPiece)});
    if (!piece) {
      log_line(vo::format("pack read {}: {}", escape_line_text(page_path),
                          escape_line_text(piece.error())));
      return {};  // the body ends broken
    }
    if (!body.write(std::move(piece).value(), quit)) return {};
  }
  body.finish();
  return {};
}

// Answers from the store; false when the network must be asked.
bool answer_from_store(const Game& game, const PageRequest& page, Reply& reply) {
  const Store& store = *game.store;
  const vopack::Catalog& catalog = store.catalog();
  const vopack::Rec* main = catalog.get(page.page_path);
  if (main == nullptr) return false;
  const vopack::Rec* served = served_record(store, *main);
  if (served == nullptr) return false;
  if ((served->kind == 'a' || served->kind == 'c') && page.version &&
      catalog.stamp(*main) != *page.version) {
    return false;
  }
  const std::string_view type = content_type_of(*served, page.page_path);
  // Documents are rewritten or stripped whole; anything else may go in pieces.
  const bool whole_file = is_whole_file_request(page.page_path);

  if (!whole_file) {
    if (std::optional<ByteRange> range = parse_range(page.request.headers, served->size)) {
      std::vector<shell::Header> extra{{"Content-Range", vo::format("bytes {}-{}/{}", range->start,
                                                                    range->end - 1, served->size)}};
      if (range->end - range->start > kWholeStoredLimit) {
        if (stream_from_store(game, *served, *range,
                              respond(206, type, std::string(), std::move(extra)), page.page_path,
                              reply)) {
          return true;
        }
      } else if (Result<std::string> part = store.read_file(*served, range)) {
        reply.whole(respond(206, type, std::move(part).value(), std::move(extra)));
        return true;
      }
      // A failed range read is dropped: the whole record is read instead.
    }
  }
  if (!whole_file && served->size > kWholeStoredLimit) {
    Status streamed = stream_from_store(game, *served, ByteRange{0, served->size},
                                        respond(200, type, std::string()), page.page_path, reply);
    if (streamed) return true;
    log_line(vo::format("pack read {}: {}", escape_line_text(page.page_path),
                        escape_line_text(streamed.error())));
    return false;
  }
  Result<std::string> whole = store.read_file(*served);
  if (!whole) {
    log_line(vo::format("pack read {}: {}", escape_line_text(page.page_path),
                        escape_line_text(whole.error())));
    return false;
  }
  std::string body = std::move(whole).value();
  if (page.map && map_has_incomplete_group(store, *page.map)) {
    body = strip_hd_entries(std::move(body));
  } else {
    body = rewrite_asset_urls(catalog.top, page.page_path, std::move(body));
  }
  reply.whole(respond(200, type, std::move(body)));
  return true;
}

// The start of a streamed network answer, for forward_request.
StartStream stream_through(Reply& reply) {
  return [&reply](Answer head) { return reply.streamed(std::move(head), -1); };
}

// The stored copy when the network failed, else 502 "offline".
Answer offline_fallback(const Game& game, std::string_view page_path) {
  const Store& store = *game.store;
  const vopack::Rec* main = store.catalog().get(page_path);
  const vopack::Rec* served = main != nullptr ? served_record(store, *main) : nullptr;
  if (served == nullptr) return offline_answer();
  Result<std::string> bytes = store.read_file(*served);
  if (!bytes) return offline_answer();
  return respond(200, content_type_of(*served, page_path),
                 rewrite_asset_urls(store.catalog().top, page_path, std::move(bytes).value()),
                 {{"x-vo-offline", "1"}});
}

void answer_page(const Game& game, const PageRequest& page, Reply& reply) {
  if (page.map && game.hd) {
    std::lock_guard hold(game.hd->wanted_map_mutex);
    game.hd->wanted_map = std::string(*page.map);
  }
  if (answer_from_store(game, page, reply)) return;

  const vopack::Top& top = game.store->catalog().top;
  if (has_dot_dot_segment(page.page_path)) {
    reply.whole(not_found_answer());
    return;
  }
  std::string url;
  if (page.page_path == "oyna") {
    std::string_view live = top.live;
    while (live.ends_with('/')) live.remove_suffix(1);
    url = std::string(live) + "/oyna";
  } else {
    url = upstream_url(top, page.page_path, page.query, /*forced=*/false, game.test_asset_base);
  }
  // A 200 answer of a document is rewritten, so it is read whole.
  const bool rewritten = page.page_path.ends_with(".css") || page.page_path.ends_with(".html") ||
                         page.page_path == "oyna";
  Forwarded net = forward_request(game, page.request, url, rewritten, stream_through(reply));
  if (net.kind == Forwarded::Kind::streamed) return;
  if (net.kind == Forwarded::Kind::failed) {
    reply.whole(offline_fallback(game, page.page_path));
    return;
  }
  if (net.answer.status == 200) {
    net.answer.body = rewrite_asset_urls(top, page.page_path, std::move(net.answer.body));
  }
  reply.whole(std::move(net.answer));
}

// Steps after the Game was found: the page report, the test guard, forwarding of other methods,
// GET and HEAD.
void answer_request(const Game& game, const SchemeRequest& request, UriParts uri, Reply& reply) {
  if (uri.raw_path == kReportPath && game.test) {
    log_line(vo::format("page report: {}", escape_line_text(lossy_utf8(request.body))));
    reply.whole(respond(204, kPlainText, std::string()));
    return;
  }
  const std::string path = normalized_path(std::move(uri.raw_path));
  const std::optional<std::string_view> query =
      uri.query ? std::optional<std::string_view>(*uri.query) : std::nullopt;
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";

  if (game.test && (!get_or_head || std::string_view(path).starts_with("gw") ||
                    std::string_view(path).starts_with("api/"))) {
    log_line(vo::format("test guard: blocked {} {}", escape_line_text(request.method),
                        escape_line_text(path)));
    reply.whole(respond(403, kPlainText, "test guard"));
    return;
  }
  if (!get_or_head) {
    if (has_dot_dot_segment(path)) {
      reply.whole(not_found_answer());
      return;
    }
    const std::string url =
        upstream_url(game.store->catalog().top, path, query, /*forced=*/true, std::nullopt);
    Forwarded net =
        forward_request(game, request, url, /*whole_if_200=*/false, stream_through(reply));
    if (net.kind == Forwarded::Kind::streamed) return;
    reply.whole(net.kind == Forwarded::Kind::whole ? std::move(net.answer) : offline_answer());
    return;
  }
  const std::string_view page_path = path.empty() ? std::string_view("oyna") : path;
  answer_page(game, {request, page_path, query, version_value(query), map_name_of(page_path)},
              reply);
}

}  // namespace

std::optional<UriParts> split_uri(std::string_view uri) {
  const auto parsed = parse_uri(uri);
  if (!parsed) return std::nullopt;
  UriParts parts;
  parts.raw_path = parsed->path.empty() ? "/" : std::string(parsed->path);
  if (parsed->query) parts.query = std::string(*parsed->query);
  return parts;
}

std::string normalize_path(std::string_view raw_path) {
  return normalized_path(std::string(raw_path));
}

std::optional<std::string_view> version_value(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with("v=")) return piece.substr(2);
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::string_view> map_name_of(std::string_view page_path) {
  if (!page_path.starts_with(kMapsPrefix)) return std::nullopt;
  const std::string_view rest = page_path.substr(kMapsPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view map = rest.substr(0, slash);
  const std::string_view file = rest.substr(slash + 1);
  if (file.find('/') != std::string_view::npos || file.size() < 5 || !file.ends_with(".json") ||
      map == "hd") {
    return std::nullopt;
  }
  return map;
}

bool is_whole_file_request(std::string_view page_path) {
  return page_path == "oyna" || page_path.ends_with(".css") || page_path.ends_with(".html") ||
         map_name_of(page_path).has_value();
}

void serve_scheme_request(const GameSource& current_game, const SchemeRequest& request,
                          const shell::SchemeResponder& responder) {
  try {
    std::shared_ptr<Game> game = current_game ? current_game() : nullptr;
    if (!game) {
      // Not built by respond: no headers at all, and no test log line.
      Answer answer;
      answer.status = 503;
      answer.body = "not ready";
      responder.respond(std::move(answer));
      return;
    }
    Reply reply(request, responder, game->test);
    std::optional<UriParts> uri = split_uri(request.uri);
    if (!uri) {
      reply.whole(not_found_answer());
      return;
    }
    answer_request(*game, request, std::move(*uri), reply);
  } catch (const std::exception& e) {
    log_line(vo::format("game: request failed: {}", escape_line_text(e.what())));
    responder.respond(internal_error_answer());
  } catch (...) {
    log_line("game: request failed: unknown exception");
    responder.respond(internal_error_answer());
  }
}

void scheme_handler(const GameSource& current_game, SchemeRequest request,
                    shell::SchemeResponder responder, const StartThread& start) {
  try {
    const bool started = start([current_game, request = std::move(request), responder] {
      try {
        serve_scheme_request(current_game, request, responder);
      } catch (...) {
        // Only the responder can throw here; dropping it answers 500 if nothing was sent.
      }
    });
    if (!started) responder.respond(internal_error_answer());
  } catch (const std::system_error& e) {
    log_line(vo::format("game: cannot start a request thread: {}", e.what()));
    responder.respond(internal_error_answer());
  }
}

}  // namespace vo::game
