#include "app/game/forward.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/text.h"
#include "deploy/deployment.h"

namespace vo::game {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

bool in_path_encoding_set(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '#':
    case '%':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// The most a forwarded reply may hold: far above any document or asset of the game's site, and a
// bound on what an upstream that sends without end costs (a reply read whole holds it in memory on
// one thread per request; a streamed one is cut there).
constexpr std::size_t kMaxForwardedBody = 128 * 1024 * 1024;

// The request headers passed on to the network, after "Origin", in this order.
constexpr std::string_view kForwardedHeaders[] = {"content-type", "accept", "range",
                                                  "authorization"};

}  // namespace

std::string game_origin() {
  return "velmo://" + std::string(deployment::web_domain());
}

bool is_asset_path(std::string_view path) {
  if (path == "models/c3.js") return false;
  for (std::string_view prefix : {"models/", "assets/", "ui/art/", "data/"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::string encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_path_encoding_set(c)) {
      out.push_back('%');
      append_hex_byte(out, c, HexCase::kUpper);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string upstream_url(const vopack::Top& manifest, std::string_view path,
                         std::optional<std::string_view> query, bool forced,
                         const std::optional<std::string>& test_asset_base) {
  std::string base = manifest.live;
  if (!forced && is_asset_path(path)) base = test_asset_base.value_or(manifest.asset_base);
  std::string url(without_trailing_slashes(base));
  url.push_back('/');
  url += encode_path(path);
  if (query && !query->empty()) {
    url.push_back('?');
    url.append(*query);
  }
  return url;
}

namespace {

// The answer for a reply's head and body.
Answer answer_of(const net::Reply& reply, std::string body) {
  const std::string* type = reply.header("content-type");
  std::string content_type =
      type != nullptr && is_header_text(*type) ? *type : "application/octet-stream";
  std::vector<shell::Header> extra{{"x-vo-net", "1"}};
  if (const std::string* range = reply.header("content-range");
      range != nullptr && is_header_text(*range)) {
    extra.emplace_back("Content-Range", *range);
  }
  return respond(reply.status, content_type, std::move(body), std::move(extra));
}

}  // namespace

std::optional<Answer> proxy_to_network(const Game& game, const shell::SchemeRequest& request,
                                       const std::string& url) {
  Forwarded forwarded = forward_request(game, request, url, /*whole_if_200=*/true, nullptr);
  if (forwarded.kind != Forwarded::Kind::whole) return std::nullopt;
  return std::move(forwarded.answer);
}

Forwarded forward_request(const Game& game, const shell::SchemeRequest& request,
                          const std::string& url, bool whole_if_200,
                          const StartStream& start_stream) {
  net::Request out;
  out.method = request.method;
  out.url = url;
  out.headers.push_back({"Origin", "https://" + std::string(deployment::web_domain())});
  for (std::string_view name : kForwardedHeaders) {
    if (const std::string* value = shell::find_header(request.headers, name)) {
      out.headers.push_back({std::string(name), *value});
    }
  }
  if (!request.body.empty()) out.body = request.body;
  // At quit a request waits for no upstream: the answer is the network's failure.
  out.halt = [stop = game.stop] { return stop.raised(); };

  std::optional<net::Reply> head;
  std::string held;  // the body while it is answered whole
  std::size_t total = 0;
  shell::BodyWriter writer;
  bool streaming = false;
  net::Sink sink;
  sink.on_reply = [&head](const net::Reply& reply) {
    head = reply;
    return net::Flow::kContinue;
  };
  sink.on_chunk = [&](std::string_view piece) {
    total += piece.size();
    // Past the bound the reply is no answer, or, once streaming, a broken body.
    if (total > kMaxForwardedBody) return net::Flow::kStop;
    if (streaming) {
      return writer.write(std::string(piece), out.halt) ? net::Flow::kContinue : net::Flow::kStop;
    }
    held.append(piece);
    if (held.size() <= kWholeReplyLimit || !start_stream || (whole_if_200 && head->status == 200)) {
      return net::Flow::kContinue;
    }
    streaming = true;
    writer = start_stream(answer_of(*head, std::string()));
    return writer.write(std::exchange(held, std::string()), out.halt) ? net::Flow::kContinue
                                                                      : net::Flow::kStop;
  };
  // A stalled upstream fails after the client's stall limit, a reply longer than the bound at
  // once; both, like every other failure, are no answer.
  net::Result<net::Reply> reply = game.client.stream(out, sink);
  if (streaming) {
    if (reply) {
      writer.finish();
    } else {
      writer.fail();
    }
    return {Forwarded::Kind::streamed, {}};
  }
  if (!reply) return {};
  return {Forwarded::Kind::whole, answer_of(*reply, std::move(held))};
}

bool has_dot_dot_segment(std::string_view path) {
  for (std::size_t from = 0;;) {
    const std::size_t slash = path.find('/', from);
    if (path.substr(from, slash - from) == "..") return true;
    if (slash == std::string_view::npos) return false;
    from = slash + 1;
  }
}

std::string rewrite_asset_urls(const vopack::Top& manifest, std::string_view page_path,
                               std::string body) {
  if (!page_path.ends_with(".css") && !page_path.ends_with(".html") && page_path != "oyna") {
    return body;
  }
  const std::string_view asset_base = without_trailing_slashes(manifest.asset_base);
  // A manifest without an asset base names nothing to rewrite; the pattern would be "/" alone.
  if (asset_base.empty() || !is_valid_utf8(body)) return body;
  std::string pattern(asset_base);
  pattern.push_back('/');
  std::size_t at = body.find(pattern);
  if (at == std::string::npos) return body;

  const std::string replacement = game_origin() + "/";
  std::string out;
  out.reserve(body.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = body.find(pattern, from)) {
    out.append(body, from, at - from);
    out += replacement;
    from = at + pattern.size();
  }
  out.append(body, from, std::string::npos);
  return out;
}

std::string strip_hd_entries(std::string body) {
  // One JSON document and whitespace: the parser would also pass over a byte order mark.
  if (body.starts_with("\xEF\xBB\xBF")) return body;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return body;

  bool removed = false;
  if (auto bg = doc.find("bg"); bg != doc.end() && bg->is_object()) {
    removed = bg->erase("hd") > 0 || removed;
  }
  if (auto parallax = doc.find("parallax"); parallax != doc.end() && parallax->is_array()) {
    for (nlohmann::json& layer : *parallax) {
      if (!layer.is_object()) continue;
      auto puzzles = layer.find("puzzles");
      if (puzzles == layer.end() || !puzzles->is_array()) continue;
      for (nlohmann::json& piece : *puzzles) {
        if (piece.is_object()) removed = piece.erase("hd") > 0 || removed;
      }
    }
  }
  if (!removed) return body;
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception&) {
    return body;
  }
}

}  // namespace vo::game
