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
#include "app/store/store.h"
#include "base/env.h"
#include "base/log.h"
#include "base/mime.h"
#include "base/text.h"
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

// The position of the first "?" or "#" (and, with `slash_too`, "/") of `text` from `from` on, or
// npos: one pass over the text.
std::size_t first_of_path_end(std::string_view text, std::size_t from, bool slash_too) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '?' || c == '#' || (slash_too && c == '/')) return i;
  }
  return std::string_view::npos;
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

// The answer from the store, or none when the network must be asked.
std::optional<Answer> answer_from_store(const Game& game, const PageRequest& page) {
  const Store& store = *game.store;
  const vopack::Catalog& catalog = store.catalog();
  const vopack::Rec* main = catalog.get(page.page_path);
  if (main == nullptr) return std::nullopt;
  const vopack::Rec* served = served_record(store, *main);
  if (served == nullptr) return std::nullopt;
  if ((served->kind == 'a' || served->kind == 'c') && page.version &&
      catalog.stamp(*main) != *page.version) {
    return std::nullopt;
  }
  const std::string_view type = content_type_of(*served, page.page_path);

  if (!is_whole_file_request(page.page_path)) {
    if (std::optional<ByteRange> range = parse_range(page.request.headers, served->size)) {
      Result<std::string> part = store.read_file(*served, range);
      if (part) {
        return respond(206, type, std::move(part).value(),
                       {{"Content-Range", vo::format("bytes {}-{}/{}", range->start, range->end - 1,
                                                     served->size)}});
      }
      // A failed range read is dropped: the whole record is read instead.
    }
  }
  Result<std::string> whole = store.read_file(*served);
  if (!whole) {
    log_line(vo::format("pack read {}: {}", escape_line_text(page.page_path),
                        escape_line_text(whole.error())));
    return std::nullopt;
  }
  std::string body = std::move(whole).value();
  if (page.map && map_has_incomplete_group(store, *page.map)) {
    body = strip_hd_entries(std::move(body));
  } else {
    body = rewrite_asset_urls(catalog.top, page.page_path, std::move(body));
  }
  return respond(200, type, std::move(body));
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

Answer answer_page(const Game& game, const PageRequest& page) {
  if (page.map && game.hd) {
    std::lock_guard hold(game.hd->wanted_map_mutex);
    game.hd->wanted_map = std::string(*page.map);
  }
  if (std::optional<Answer> stored = answer_from_store(game, page)) return std::move(*stored);

  const vopack::Top& top = game.store->catalog().top;
  std::string url;
  if (page.page_path == "oyna") {
    std::string_view live = top.live;
    while (live.ends_with('/')) live.remove_suffix(1);
    url = std::string(live) + "/oyna";
  } else {
    url = upstream_url(top, page.page_path, page.query, /*forced=*/false);
  }
  std::optional<Answer> net = proxy_to_network(game, page.request, url);
  if (!net) return offline_fallback(game, page.page_path);
  if (net->status == 200) net->body = rewrite_asset_urls(top, page.page_path, std::move(net->body));
  return std::move(*net);
}

// Steps after the Game was found: the page report, the test guard, forwarding of other methods,
// GET and HEAD.
Answer answer_request(const Game& game, const SchemeRequest& request, const UriParts& uri) {
  if (uri.raw_path == kReportPath && test_mode()) {
    log_line(vo::format("page report: {}", escape_line_text(lossy_utf8(request.body))));
    return respond(204, kPlainText, std::string());
  }
  const std::string path = normalize_path(uri.raw_path);
  const std::optional<std::string_view> query =
      uri.query ? std::optional<std::string_view>(*uri.query) : std::nullopt;
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";

  if (test_mode() && (!get_or_head || std::string_view(path).starts_with("gw") ||
                      std::string_view(path).starts_with("api/"))) {
    log_line(vo::format("test guard: blocked {} {}", escape_line_text(request.method),
                        escape_line_text(path)));
    return respond(403, kPlainText, "test guard");
  }
  if (!get_or_head) {
    const std::string url = upstream_url(game.store->catalog().top, path, query, /*forced=*/true);
    std::optional<Answer> net = proxy_to_network(game, request, url);
    return net ? std::move(*net) : offline_answer();
  }
  const std::string_view page_path = path.empty() ? std::string_view("oyna") : path;
  return answer_page(game,
                     {request, page_path, query, version_value(query), map_name_of(page_path)});
}

}  // namespace

UriParts split_uri(std::string_view uri) {
  std::size_t path_start = 0;
  if (const std::size_t scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    path_start = first_of_path_end(uri, scheme_end + 3, /*slash_too=*/true);
  } else if (const std::size_t colon = uri.find(':'); colon != std::string_view::npos) {
    path_start = colon + 1;
  }
  UriParts parts;
  if (path_start == std::string_view::npos) path_start = uri.size();
  const std::string_view rest = uri.substr(path_start);
  const std::size_t path_end = first_of_path_end(rest, 0, /*slash_too=*/false);
  parts.raw_path = std::string(rest.substr(0, path_end));
  if (parts.raw_path.empty()) parts.raw_path = "/";
  if (path_end != std::string_view::npos && rest[path_end] == '?') {
    const std::string_view query = rest.substr(path_end + 1);
    parts.query = std::string(query.substr(0, query.find('#')));
  }
  return parts;
}

std::string normalize_path(std::string_view raw_path) {
  while (raw_path.starts_with('/')) raw_path.remove_prefix(1);
  // Plain ASCII without a "%" decodes to itself and is valid UTF-8 as it stands.
  const bool plain = std::all_of(raw_path.begin(), raw_path.end(), [](char c) {
    return c != '%' && static_cast<unsigned char>(c) < 0x80;
  });
  std::string path = plain ? std::string(raw_path) : lossy_utf8(percent_decode(raw_path));
  for (const std::string& prefix : origin_prefixes()) {
    if (path.starts_with(prefix)) path.erase(0, prefix.size());
  }
  return path;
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
  Answer answer;
  try {
    std::shared_ptr<Game> game = current_game ? current_game() : nullptr;
    if (!game) {
      // Not built by respond: no headers at all, and no test log line.
      answer.status = 503;
      answer.body = "not ready";
    } else {
      const auto start = std::chrono::steady_clock::now();
      answer = answer_request(*game, request, split_uri(request.uri));
      if (test_mode()) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const long long ms = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        const bool from_net = shell::find_header(answer.headers, "x-vo-net") != nullptr;
        log_line(vo::format("game: {} {} {} {}B {}ms", answer.status, from_net ? "net" : "local",
                            escape_line_text(request.uri), answer.body.size(), ms));
      }
    }
  } catch (const std::exception& e) {
    log_line(vo::format("game: request failed: {}", escape_line_text(e.what())));
    answer = internal_error_answer();
  } catch (...) {
    log_line("game: request failed: unknown exception");
    answer = internal_error_answer();
  }
  responder.respond(std::move(answer));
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
