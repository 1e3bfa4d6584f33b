// The news and server-status documents of the game's web site, fetched for the launcher page by
// the `news` command and handed over as they are: the launcher never looks inside them.
//
// site_base and the URL rule are pure; fetch_site_json and
// news_status_task block on the network and run on the shell's blocking-task pool, any number at
// once (they share only the client's connection cache). news() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/net/http_client.h"
#include "base/result.h"
#include "shell/command.h"
#include "shell/shell.h"

namespace vo {

// Time allowed for each site document, from connecting until its body has been read.
inline constexpr std::chrono::milliseconds kSiteTimeout{8'000};
// The largest document body taken: a longer body is a failure, so a hostile or broken site cannot
// make the launcher hold an unbounded body in memory. The documents are a few kilobytes.
inline constexpr std::size_t kMaxSiteBody = 4 * 1024 * 1024;
// The deepest nesting of arrays and objects taken: deeper documents are failures, since writing a
// parsed value out again recurses once per level.
inline constexpr int kMaxSiteDepth = 128;

// `from_env` (VO_SITE, base/options.h) when given (unchanged: not trimmed, not checked, even
// empty), else "https://" followed by the deployment's web domain.
std::string site_base(const std::optional<std::string>& from_env);

// "{base}/gw/site/{name}.json".
std::string site_document_url(std::string_view base, std::string_view name);

// Parses `body` as one JSON value, whatever its type, and writes it out again: compact, object
// keys in sorted order, content unchanged. Fails when the body is not JSON (ill-formed UTF-8
// included) or nests deeper than kMaxSiteDepth.
Result<std::string> normalize_site_json(std::string_view body);

// GETs the site document `name` ("news" or "status") of the site base `site` (site_base) through
// `client`, allowing kSiteTimeout;
// any HTTP status is taken, and the body must hold at most kMaxSiteBody bytes. The
// document as normalize_site_json writes it, or the failure's text (not a site URL, not sent,
// timed out, body broken or too long, not JSON).
Result<std::string> fetch_site_json(const net::HttpClient& client, std::string_view site,
                                    std::string_view name);

// Fetches "news" and then "status" and returns {"news":...,"status":...} in this order, each the
// document or null when it failed. Never fails; stores and logs nothing.
std::string news_status_task(const net::HttpClient& client, std::string_view site);

// The `news` command: runs news_status_task with a copy of AppState::client and the site of
// AppState::options on the blocking-task pool and answers `reply` with its object (or the pool's
// failure text) from the runtime.
void news(shell::Shell& shell, const shell::Responder& reply);

}  // namespace vo
