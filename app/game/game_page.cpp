/*
 * Builds the game page's address and reads the window size from text, keeping no state between
 * calls. game_page_address adds the query as it stands, so a test query has to go through
 * test_page_query first.
 */
#include "app/game/game_page.h"

#include <algorithm>
#include <cmath>

#include "app/game/forward.h"
#include "base/decimal.h"
#include "base/text.h"

namespace vo::game {

namespace {

constexpr std::string_view kGatewayKey = "gw=";
constexpr std::string_view kLocalGateway = "gw=ws://127.0.0.1:9/";

bool names_local_gateway(std::string_view value) {
  for (std::string_view local : {"ws://127.0.0.1:", "ws://localhost:", "ws://[::1]:"}) {
    if (value.starts_with(local)) return true;
  }
  return false;
}

// Whether one of the "&"-separated pieces of `query` (leading "?" characters aside) is a "gw="
// piece naming a WebSocket on this machine.
bool has_local_gateway(std::string_view query) {
  while (query.starts_with('?')) query.remove_prefix(1);
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Only the value is decoded; the key must be spelled plainly.
    if (piece.starts_with(kGatewayKey) &&
        names_local_gateway(lossy_utf8(percent_decode(piece.substr(kGatewayKey.size()))))) {
      return true;
    }
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string test_page_query(std::string_view test_query) {
  if (has_local_gateway(test_query)) return std::string(test_query);
  return vo::format("{}{}{}", test_query.empty() ? "?" : test_query, test_query.empty() ? "" : "&",
                    kLocalGateway);
}

std::string game_page_address(std::string_view query) {
  return vo::format("{}/oyna{}", game_origin(), query);
}

shell::Size game_window_size(const std::optional<std::string>& variable) {
  if (!variable) return kDefaultGameSize;
  const std::size_t x = variable->find('x');
  if (x == std::string::npos) return kDefaultGameSize;
  const auto width = read_float(std::string_view(*variable).substr(0, x));
  const auto height = read_float(std::string_view(*variable).substr(x + 1));
  if (!width || !height) return kDefaultGameSize;
  // Has to come before the clamp, which would turn infinity into the largest side and let nan
  // through.
  auto usable = [](double v) { return std::isfinite(v) && v > 0; };
  if (!usable(*width) || !usable(*height)) return kDefaultGameSize;
  // Rounds first, so 0.3 becomes 0 and is then raised to 1.
  auto side = [](double v) { return std::clamp(std::round(v), 1.0, kLargestWindowSide); };
  return {side(*width), side(*height)};
}

}  // namespace vo::game
