#include "app/game/game_page.h"

#include <gtest/gtest.h>

#include "app/game/forward.h"

namespace vo::game {
namespace {

TEST(GamePageTest, TheTestQueryGetsALocalGatewayUnlessItNamesOne) {
  const struct {
    const char* test_query;
    const char* query;
  } cases[] = {
      {"", "?gw=ws://127.0.0.1:9/"},
      {"?map=1", "?map=1&gw=ws://127.0.0.1:9/"},
      // A local gateway, percent-encoded or not, on any of the three local names: kept as it is.
      {"?gw=ws%3A%2F%2Flocalhost%3A8080%2F", "?gw=ws%3A%2F%2Flocalhost%3A8080%2F"},
      {"?map=2&gw=ws://[::1]:7/", "?map=2&gw=ws://[::1]:7/"},
      {"??gw=ws://127.0.0.1:5", "??gw=ws://127.0.0.1:5"},
      // Anything else gets the local one after it: the page sees two "gw" values.
      {"?gw=ws://10.0.0.5:80/", "?gw=ws://10.0.0.5:80/&gw=ws://127.0.0.1:9/"},
      {"?gw=wss://localhost:8080/", "?gw=wss://localhost:8080/&gw=ws://127.0.0.1:9/"},
      {"?gw=ws://localhost/", "?gw=ws://localhost/&gw=ws://127.0.0.1:9/"},
      {"?xgw=ws://localhost:1/", "?xgw=ws://localhost:1/&gw=ws://127.0.0.1:9/"},
      {"?a=gw=ws://localhost:1/", "?a=gw=ws://localhost:1/&gw=ws://127.0.0.1:9/"},
      {"?gw=ws%3A%2F%2Flocalhost%FF%3A1", "?gw=ws%3A%2F%2Flocalhost%FF%3A1&gw=ws://127.0.0.1:9/"},
  };
  for (const auto& c : cases) EXPECT_EQ(test_page_query(c.test_query), c.query) << c.test_query;
  EXPECT_EQ(game_page_address("?map=1"), game_origin() + "/oyna?map=1");
  EXPECT_EQ(game_page_address(""), game_origin() + "/oyna");
}

TEST(GamePageTest, TheGameSizeGrammarAndItsMends) {
  const shell::Size fallback{1280, 720};
  const struct {
    std::optional<std::string> variable;
    shell::Size size;
  } cases[] = {
      {std::nullopt, fallback},
      {"1600x900", {1600, 900}},
      {"1600X900", fallback},
      {"1600x", fallback},
      {"x900", fallback},
      {"big", fallback},
      {"", fallback},
      {"1600x900x2", fallback},
      {" 1600x900", fallback},
      {"1e3x5e2", {1000, 500}},
      {"+800x600", {800, 600}},
      // Rounded to whole points; smaller than the minimum is left to the window's minimum.
      {"1600.5x900", {1601, 900}},
      {"1600.4x899.6", {1600, 900}},
      {"0.3x0.3", {1, 1}},
      // Not finite or not above 0: the default.
      {"nanx900", fallback},
      {"1600xinf", fallback},
      {"-1600x900", fallback},
      {"0x900", fallback},
      // Finite but more than a window can be: the largest side there is.
      {"1e300x900", {32767, 900}},
      {"40000x40000", {32767, 32767}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(game_window_size(c.variable), c.size) << c.variable.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vo::game
