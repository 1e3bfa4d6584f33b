// Game: the running game record, from the opening of the game window until it is destroyed.
// Immutable after it is made; shared by handle with the request threads that serve the game.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/hd/hd_state.h"
#include "app/net/http_client.h"
#include "base/stop_signal.h"

namespace vo {

class Store;

struct Game {
  std::shared_ptr<Store> store;  // the content store every request of the game is served from
  std::shared_ptr<Hd> hd;        // the request server records the wanted map through it
  net::HttpClient client;        // a copy of the shared client, for forwarded requests
  // The application's stop signal: once raised, forwarded requests and streamed bodies end.
  StopSignal stop;
  // Test mode (base/options.h): the page report, the test guard and one line per request.
  bool test = false;
  // VO_ASSET_BASE (test mode only): where asset requests the store cannot answer go, in place of
  // the manifest's asset base.
  std::optional<std::string> test_asset_base = std::nullopt;
};

}  // namespace vo
