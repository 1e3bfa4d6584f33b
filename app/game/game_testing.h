// Test support for the game's content server: a scripted upstream on 127.0.0.1 that records what
// it was sent, and a running Game over a store made by the release builder. Test code only.
//
// Thread safety: Upstream answers on its connection threads and may be read from the test thread
// at any time (its state is behind one mutex). GameFixture is used by one test thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/game/game.h"
#include "app/game/scheme_server.h"
#include "app/hd/hd_state.h"
#include "app/store/store.h"
#include "shell/scheme.h"
#include "tests/support/local_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo::game::testing {

class Upstream {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string headers;  // raw header lines, each ending in "\r\n"
    bool drop = false;    // close the connection without any reply
  };

  Upstream()
      : server_([this](const net::testing::ServerRequest& request, net::testing::Conn& conn) {
          Reply reply;
          {
            std::lock_guard hold(mu_);
            seen_.push_back(request);
            auto it = routes_.find(request.target);
            reply = it != routes_.end() ? it->second : Reply{404, "no route", "", false};
          }
          if (reply.drop) return false;
          return conn.reply(reply.status, reply.body, reply.headers);
        }) {}

  // Answers requests whose target (path and query) is exactly `target`; others get 404.
  void route(const std::string& target, Reply reply) {
    std::lock_guard hold(mu_);
    routes_[target] = std::move(reply);
  }
  std::vector<net::testing::ServerRequest> seen() const {
    std::lock_guard hold(mu_);
    return seen_;
  }
  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path) const { return server_.url(path); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;            // guarded by mu_
  std::vector<net::testing::ServerRequest> seen_;  // guarded by mu_
  net::testing::LocalServer server_;               // last: stops before the rest goes
};

// A running game over a freshly built and installed release.
class GameFixture {
 public:
  explicit GameFixture(const vo::testing::ReleaseSpec& spec) {
    built_ = vo::testing::build_release(spec, release_.path());
    vo::testing::install_release_files(release_.path(), root_.path());
  }
  GameFixture(const GameFixture&) = delete;
  GameFixture& operator=(const GameFixture&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }

  // Opens the store and makes the Game; call once, after changing the installed files.
  std::shared_ptr<Game> open() {
    auto catalog = load_catalog(root_.path(), built_.top);
    if (!catalog) throw std::runtime_error(catalog.error());
    auto client = net::HttpClient::create();
    if (!client) throw std::runtime_error(client.error());
    game_ = std::make_shared<Game>(Game{open_store(root_.path(), std::move(catalog).value()),
                                        std::make_shared<Hd>(0), std::move(client).value(),
                                        StopSignal()});
    return game_;
  }
  const std::shared_ptr<Game>& game() const { return game_; }
  // Gives the opened Game the switches of `options`, as the game window's opening takes them from
  // start-up's record.
  void use_options(const Options& options) {
    game_->test = options.test;
    game_->test_asset_base = options.asset_base;
  }
  GameSource source() const {
    return [game = game_] { return game; };
  }

  // Flags the packs intact and recomputes the groups.
  void mark_ready(const std::vector<std::string>& packs) {
    for (const std::string& p : packs) game_->store->mark_pack_ok(p);
    game_->store->refresh_groups();
  }

 private:
  vo::testing::TempDir release_, root_;
  vo::testing::BuiltRelease built_;
  std::shared_ptr<Game> game_;
};

// Serves one request on the calling thread and returns its answer.
inline shell::SchemeResponse serve(const GameSource& source, const shell::SchemeRequest& request) {
  shell::SchemeResponse got;
  got.status = 0;
  shell::SchemeResponder responder([&got](shell::SchemeResponse r) { got = std::move(r); });
  serve_scheme_request(source, request, responder);
  return got;
}

}  // namespace vo::game::testing
