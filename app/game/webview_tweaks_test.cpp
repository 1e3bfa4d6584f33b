/*
 * Checks the webview tweaks against a fake capability layer that is told what the platform offers
 * and records the calls made to it. Tables pair offers or outcomes with the expected texts, and
 * the log lines are read back from stderr. The last test uses a fake shell as well, where work
 * queued on a webview runs only at `drain()`, so immediate and queued steps can be told apart.
 */
#include "app/game/webview_tweaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "shell/fake/fake_shell.h"
#include "tests/support/test_support.h"

namespace vo::game {
namespace {

using shell::FakeCapabilities;
using shell::FeatureOutcome;

// The pointers only have to be non-null: the reset compares the webview with null and otherwise
// passes the handles on. The label "game" reappears in the recorded calls.
const shell::NativeHandles kHandles{"game", reinterpret_cast<void*>(1), reinterpret_cast<void*>(2)};

TEST(WebviewTweaksTest, TheInsetsSummarySaysWhatWasFoundAndDone) {
  using Offers = FakeCapabilities::Offers;
  const double nan = std::nan("");
  const struct {
    const char* name;
    // Switches on what the fake platform offers for this row; whatever it leaves alone stays at
    // the fake's defaults.
    std::function<void(Offers&)> offer;
    const char* summary;
    bool asked_to_set;  // zero insets are never set
  } cases[] = {
      {"nothing offered (WebKitGTK)", [](Offers&) {}, "no inset API", false},
      {"only the top inset", [](Offers& o) { o.top_content_inset = true; }, "; top inset 0", false},
      {"zero insets are read, not set",
       [](Offers& o) {
         o.content_insets = shell::Insets{};
         o.set_content_insets = o.top_content_inset = true;
       },
       "obscured insets 0 0 0 0; top inset 0", false},
      {"insets of 28 0 0 0 are set to 0",
       [](Offers& o) {
         // With every call offered, all the parts of the summary appear, in the order in which the
         // reset makes its calls.
         o.content_insets = shell::Insets{28, 0, 0, 0};
         o.set_content_insets = o.automatic_inset_adjustment = o.top_content_inset = true;
       },
       "obscured insets 28 0 0 0 -> 0; auto insets off; top inset 0", true},
      {"a NaN is not zero",
       [nan](Offers& o) {
         o.content_insets = shell::Insets{0, 1.5, nan, 0};
         o.set_content_insets = true;
       },
       "obscured insets 0 1.5 nan 0 -> 0", true},
      {"readable but not settable",
       [](Offers& o) {
         // Setting is tried because 28 is not zero, but the fake does not offer it, so the summary
         // has no " -> 0" although the call is recorded.
         o.content_insets = shell::Insets{28, 0, 0, 0};
       },
       "obscured insets 28 0 0 0", true},
      {"only the automatic adjustment", [](Offers& o) { o.automatic_inset_adjustment = true; },
       "; auto insets off", false},
  };
  for (const auto& c : cases) {
    // A new fake for each row, so that neither offers nor recorded calls carry over to the next
    // one.
    FakeCapabilities caps;
    c.offer(caps.offers);
    EXPECT_EQ(reset_content_insets(caps, kHandles), c.summary) << c.name;
    // The recorded text holds the label and the four values, so this also checks that zeros were
    // asked for.
    const bool asked = std::find(caps.calls.begin(), caps.calls.end(),
                                 "set_content_insets game 0 0 0 0") != caps.calls.end();
    EXPECT_EQ(asked, c.asked_to_set) << c.name;
  }
  FakeCapabilities caps;
  EXPECT_EQ(reset_content_insets(caps, {"game", nullptr, nullptr}), "no webview");
  // A null webview has to end the reset before it makes a capability call.
  EXPECT_TRUE(caps.calls.empty());
}

TEST(WebviewTweaksTest, TheSixtyFpsOutcomeTexts) {
  using S = FeatureOutcome::State;
  // For `set`, the second value is what was read back: false means off, true means still on, and
  // empty means that it was not read.
  const struct {
    FeatureOutcome outcome;
    const char* text;
  } cases[] = {
      {{S::no_webview, {}}, "no webview"},
      {{S::no_preferences, {}}, "no preferences"},
      {{S::no_feature_list, {}}, "no feature list"},
      {{S::not_found, {}}, "60 fps feature flag not found (left as is)"},
      {{S::set, false}, "60 fps preference off (feature flag, read back)"},
      {{S::set, true}, "60 fps feature flag still on (ignored)"},
      {{S::set, {}}, "60 fps preference off (feature flag)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fps_outcome_text(c.outcome), c.text);

  // The flag asked for is WebKit's preference key; the layer below finds it under its own name.
  FakeCapabilities caps;
  caps.offers.feature_list = true;
  // The flag starts on, so the last check of this test can only pass if the tweak really switched
  // it off.
  caps.offers.features = {{std::string(kPreferNear60Fps), true}};
  ::testing::internal::CaptureStderr();
  disable_60fps_cap(caps, kHandles);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "game window: 60 fps preference off (feature flag, read back)\n");
  EXPECT_FALSE(caps.offers.features.begin()->second);
}

// One capture spans both blocks, so the order of the lines is checked too. Five calls give four
// lines, because the first launcher call is silent.
TEST(WebviewTweaksTest, TheInsetLinesAndTheOcclusionLine) {
  FakeCapabilities caps;
  ::testing::internal::CaptureStderr();
  {
    launcher_insets_tweak(caps, kHandles, false);  // no line outside test mode
    game_insets_tweak(caps, kHandles);
    disable_occlusion_detection(caps, kHandles);
  }
  {
    launcher_insets_tweak(caps, kHandles, true);
    // Offering the detection between the two calls turns the second line from "SPI missing" into
    // "off".
    caps.offers.occlusion_detection = true;
    disable_occlusion_detection(caps, kHandles);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "game window insets: no inset API\n"
            "test window: occlusion detection SPI missing\n"
            "launcher window insets: no inset API\n"
            "test window: occlusion detection off\n");
}

TEST(WebviewTweaksTest, TheTestWindowTreatmentRunsOnlyInTestMode) {
  shell::FakeShell shell;
  shell::WindowOptions w;
  w.label = "game";
  w.url = "velmo://velmo.example/oyna";
  // Starts at an ordinary position, so that a move, or the lack of one, can be seen.
  w.position = shell::Point{10, 10};
  ASSERT_TRUE(shell.build_window(w));
  FakeCapabilities& caps = shell.fake_capabilities();
  {
    hide_test_window(shell, "game", false);
    // Draining before the check shows that nothing was queued either, not just that nothing was
    // done at once.
    shell.drain();
    EXPECT_TRUE(caps.calls.empty());
    EXPECT_EQ(shell.window("game")->position, (shell::Point{10, 10}));
  }
  ::testing::internal::CaptureStderr();
  hide_test_window(shell, "game", true);
  // The window's own steps are done at once, the occlusion tweak is queued on its webview.
  EXPECT_EQ(caps.calls,
            (std::vector<std::string>{"set_window_opacity game 0", "set_click_through game 1",
                                      "set_skip_window_cycling game 1", "lower_window game"}));
  EXPECT_EQ(shell.window("game")->position, (shell::Point{-20000, -20000}));
  shell.drain();
  // The fake records the call even though the detection is not offered, which is why the line
  // below still says "SPI missing".
  EXPECT_EQ(caps.calls.back(), "set_occlusion_detection game 0");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "test window: occlusion detection SPI missing\n");
  // A window that is gone: nothing happens, nothing fails.
  hide_test_window(shell, "nosuch", true);
  // Runs whatever may have been queued for the unknown label; getting past this point is the
  // check.
  shell.drain();
}

}  // namespace
}  // namespace vo::game
