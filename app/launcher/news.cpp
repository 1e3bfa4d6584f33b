/*
 * Fetches two JSON documents from a web site and joins them into one object for the page. The
 * `news` command hands news_status_task to the blocking pool; that fetches the documents one after
 * the other, each passing through normalize_site_json, and document_or_null turns a failure into
 * null so that one document cannot spoil the other.
 */
#include "app/launcher/news.h"

#include <nlohmann/json.hpp>

#include "app/launcher/app_state.h"
#include "base/text.h"
#include "deploy/deployment.h"

namespace vo {

namespace {

// Thrown by the parser's callback to abandon a document that nests too deep.
struct TooDeep {};

// The document or null, as the reply holds it.
std::string document_or_null(const net::HttpClient& client, std::string_view site,
                             std::string_view name) {
  auto document = fetch_site_json(client, site, name);
  return document ? std::move(document).value() : std::string("null");
}

}  // namespace

std::string site_base(const std::optional<std::string>& from_env) {
  if (from_env) return *from_env;
  return "https://" + std::string(deployment::web_domain());
}

// The parts are joined as they are: a base ending in "/" gives "//gw/site/news.json".
std::string site_document_url(std::string_view base, std::string_view name) {
  return vo::format("{}/gw/site/{}.json", base, name);
}

Result<std::string> normalize_site_json(std::string_view body) {
  using nlohmann::json;
  const json::parser_callback_t limit_depth = [](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // The outermost bracket opens at depth 0, so 128 levels pass and the 129th, at depth 128,
    // throws. Returning false would merely drop that value and go on parsing.
    if (opens && depth >= kMaxSiteDepth) throw TooDeep{};
    return true;
  };
  try {
    // The final false turns off parse exceptions: a syntax error yields a discarded value instead.
    const json value = json::parse(body.begin(), body.end(), limit_depth, false);
    if (value.is_discarded()) return fail("not JSON");
    return value.dump();
  } catch (const TooDeep&) {
    return fail(vo::format("nested deeper than {} levels", kMaxSiteDepth));
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> fetch_site_json(const net::HttpClient& client, std::string_view site,
                                    std::string_view name) {
  net::Request request;
  request.url = site_document_url(site, name);
  request.timeout = kSiteTimeout;
  auto response = client.fetch(request, kMaxSiteBody);
  if (!response) return fail(response.error());
  return normalize_site_json(response->body);
}

std::string news_status_task(const net::HttpClient& client, std::string_view site) {
  // Splicing without quoting keeps the object valid, as each part is dump() output or the word
  // null.
  std::string out = "{\"news\":" + document_or_null(client, site, "news");
  out += ",\"status\":" + document_or_null(client, site, "status");
  out += "}";
  return out;
}

void news(shell::Shell& shell, const shell::Responder& reply) {
  const auto app = shell.state<AppState>();
  if (!app) {
    reply.reject("the application state is not managed by the shell");
    return;
  }
  // The task may run after news() has returned, so client, site and reply are captured by value.
  shell::run_blocking_then<std::string>(
      shell,
      [client = app->client, site = site_base(app->options.site)]() -> Result<std::string> {
        return news_status_task(client, site);
      },
      [reply](Result<std::string> done) { reply.answer(std::move(done)); });
}

}  // namespace vo
