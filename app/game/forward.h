// What the game's content server does with a request the store cannot answer, and with documents
// on their way to the page:
//   - upstream_url: the URL of a request path on the game's site or on its asset origin;
//   - proxy_to_network: the request sent there through the game's HTTP client, the reply turned
//     into an answer (marked "x-vo-net" "1"); forward_request does the same and streams a long
//     reply's body to the page as it arrives;
//   - rewrite_asset_urls: style sheets and HTML pages made to name the game's own origin instead
//     of the asset origin, so that the assets they name come through this server too;
//   - strip_hd_entries: the HD entries taken out of a map document while its HD groups are
//     incomplete.
// Both origins come from the manifest of the running game's store: the site base is its `live`,
// the asset base its `asset_base` (in test mode VO_ASSET_BASE, Game::test_asset_base, replaces the
// latter for network requests).
//
// Thread safety: all functions may run on many request threads at once; proxy_to_network and
// forward_request block their thread until the reply has been read whole (or streamed to its end).
// The others are pure.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/game/game.h"
#include "app/game/response.h"
#include "shell/body_stream.h"
#include "shell/scheme.h"
#include "vopack/manifest.h"

namespace vo::game {

// "velmo://" + the deployment's web domain: the origin of the game page.
std::string game_origin();

// Whether `path` is fetched from the asset origin: it begins with "models/", "assets/",
// "ui/art/" or "data/", and is not "models/c3.js".
bool is_asset_path(std::string_view path);

// `path` with every byte of the path encoding set (controls, space, '"', '#', '%', '<', '>', '?',
// '`', '{', '}', DEL and all bytes from 0x80) written as "%XX" with capital hex digits.
std::string encode_path(std::string_view path);

// The network URL of `path`: the site base when `forced`, else the asset base for an asset path
// (`test_asset_base` when given, else the manifest's) and the site base for any other; without
// the base's trailing "/" characters; then "/", the encoded path, and "?" + `query` as sent when
// the query is present and not empty.
std::string upstream_url(const vopack::Top& manifest, std::string_view path,
                         std::optional<std::string_view> query, bool forced,
                         const std::optional<std::string>& test_asset_base);

// Sends `request` (its method, the headers "Origin" and the first "content-type", "accept",
// "range" and "authorization" it carries, its body when not empty) to `url` on game.client and
// answers with the reply's status, its content type (when valid header text, else
// "application/octet-stream"), its body and the extra headers "x-vo-net" "1" and, when the
// reply had a valid one, "Content-Range". Any status is an answer. None on a failure: an
// invalid method, an unusable URL (one without an http or https scheme or a host among them), no
// connection, a broken reply, a reply longer than 128 MiB, an upstream that sends nothing for the
// client's stall limit, and every request once game.stop is raised.
std::optional<Answer> proxy_to_network(const Game& game, const shell::SchemeRequest& request,
                                       const std::string& url);

// A forwarded reply body up to this size is answered whole, as proxy_to_network answers it; a
// longer one is streamed when the caller can stream it.
inline constexpr std::size_t kWholeReplyLimit = 1 << 20;

// Hands `head` (an answer without its body) to the page with its body streaming, and gives the
// writer of that body.
using StartStream = std::function<shell::BodyWriter(Answer head)>;

// What forward_request did.
struct Forwarded {
  enum class Kind {
    failed,    // no answer: as proxy_to_network's failure
    whole,     // `answer` holds the answer, body whole
    streamed,  // the answer went to start_stream and its body to the page; nothing is left to do
  };
  Kind kind = Kind::failed;
  Answer answer;
};

// proxy_to_network, except that a reply whose body grows past kWholeReplyLimit is handed over as
// it comes: its head through `start_stream`, then the body, the bytes read so far first, through
// the writer it gave. The stream ends broken when the reply breaks or grows past 128 MiB (the
// bound of proxy_to_network), and the transfer stops when the page takes nothing more (the writer
// refuses). A reply with status 200 is read whole when `whole_if_200` (its body is rewritten).
Forwarded forward_request(const Game& game, const shell::SchemeRequest& request,
                          const std::string& url, bool whole_if_200,
                          const StartStream& start_stream);

// Whether `path` has a ".." segment (between "/" characters or at either end). Forwarded, such a
// path would leave the base's path: the HTTP client removes dot segments before it sends.
bool has_dot_dot_segment(std::string_view path);

// `body` with every occurrence of the manifest's asset base (trailing "/" characters removed,
// then one "/") replaced by game_origin() + "/", for a page path that ends with ".css" or
// ".html" or is "oyna" and a body of valid UTF-8; any other body comes back unchanged, as does
// every body when the asset base is empty.
std::string rewrite_asset_urls(const vopack::Top& manifest, std::string_view page_path,
                               std::string body);

// A map document without its HD entries: the key "hd" of the root's "bg" object and of every
// object in the "puzzles" array of every object of the root's "parallax" array. When a key was
// removed the document is written again as compact JSON with sorted keys; otherwise (also when
// the body is not one JSON document) the body comes back byte for byte.
std::string strip_hd_entries(std::string body);

}  // namespace vo::game
