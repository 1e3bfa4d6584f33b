// The game's local content server: answers every request of the game window on the custom
// scheme "velmo". Each request takes its answer from the first source that can give it:
//   1. the content store of the running game (deciphered from the packs, byte ranges honoured);
//   2. the network: the request forwarded to the game's site or asset origin (forward.h);
//   3. when the network fails: the stored copy, marked "x-vo-offline" "1".
// On the way it records which map the game asked for (the HD downloader fetches that map's groups
// first), serves map documents without their HD entries while the map's HD groups are incomplete,
// and rewrites asset URLs in style sheets and HTML pages. In test mode (Game::test) it logs the
// page's reports to "/__test/report", refuses requests other than GET and HEAD and those for the
// game's gateway ("gw...") and API ("api/..."), and writes one line per request.
//
// The server works on plain request and answer values (shell/scheme.h) and knows nothing of the
// webview: the shell copies the webview's request on its main thread and finishes the answer
// there; scheme_handler moves the work onto a thread of its own. A long body goes out as a stream
// (shell/body_stream.h) that the request's thread writes while the page reads it, so that it is
// never in memory whole: a stored file of more than 1 MiB that is not a document (read and
// deciphered 256 KiB at a time), and a forwarded reply that grows past 1 MiB (as it arrives, up
// to the forwarding bound). A path with a ".." segment is never forwarded: it is answered 404.
//
// Thread safety: every request runs on its own thread and keeps no state after it has answered;
// any number run at once. The only shared state written is Hd::wanted_map, under its mutex. The
// pure helpers below may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/game/game.h"
#include "base/thread_group.h"
#include "shell/scheme.h"

namespace vo::game {

// Gives the running Game, or null when no game window is open. Called once per request, from the
// request's thread; it must only copy the handle out of its slot.
using GameSource = std::function<std::shared_ptr<Game>()>;

// The scheme's handler: moves the request and the responder onto a new thread, started with
// `start`, that runs serve_scheme_request, and returns at once. When no thread can be started,
// or `start` refuses (the application is ending), the request is answered 500 at once.
void scheme_handler(const GameSource& current_game, shell::SchemeRequest request,
                    shell::SchemeResponder responder, const StartThread& start);

// Answers one request and calls the responder exactly once; blocks on store reads and the
// network. Without a running game the answer is 503 "not ready" with no headers at all; an
// internal failure is answered 500.
void serve_scheme_request(const GameSource& current_game, const shell::SchemeRequest& request,
                          const shell::SchemeResponder& responder);

// ---- the decisions of one request, pure ----

// The parts of a request URI that the server reads.
struct UriParts {
  std::string raw_path;              // the path component; "/" when the URI has none
  std::optional<std::string> query;  // the text after the first "?", up to a "#"
};

// The server's parts of `uri` (split by base/uri.h; the authority is not examined), or none when
// the URI does not parse: such a request is answered 404.
std::optional<UriParts> split_uri(std::string_view uri);

// The store path of a raw path: leading "/" characters removed, percent-decoded ("%" and two hex
// digits become that byte; any other "%" stays), read as UTF-8 (invalid sequences become
// U+FFFD), then, each at most once and in this order, the prefixes game_origin() + "/",
// "velmo:/" + domain + "/", "https://" + domain + "/" and "https:/" + domain + "/" removed.
std::string normalize_path(std::string_view raw_path);

// The value after "v=" of the first "&"-separated piece of `query` that begins with "v=".
std::optional<std::string_view> version_value(std::optional<std::string_view> query);

// The map name of a map document "assets/maps2/<map>/<file>.json" (the file part without "/"
// and at least 5 characters long, the map name not "hd"; it may be empty), or none.
std::optional<std::string_view> map_name_of(std::string_view page_path);

// Whether the page path is served whole, never in ranges: "oyna", ".css", ".html" and map
// documents, the documents that may be rewritten or stripped.
bool is_whole_file_request(std::string_view page_path);

}  // namespace vo::game
