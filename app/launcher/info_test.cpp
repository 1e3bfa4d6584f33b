/*
 * Checks the Info reply from both ends, its JSON text and its gathering from real temporary
 * folders, together with the free-space lookup behind one of its fields. The gathering test calls
 * gather_info twice on the same paths, first with nothing installed and then after a manifest and
 * a language were saved, so its steps cannot be reordered.
 */
#include "app/launcher/info.h"

#include <gtest/gtest.h>

#include "app/launcher/settings.h"
#include "app/store/free_space.h"
#include "app/store/state_documents.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "vopack/signed_manifest.h"

namespace vo {
namespace {

using vo::testing::options_from;
using vo::testing::TempDir;
using vopack::verify_manifest;

TEST(InfoTest, JsonKeysInOrder) {
  // The initialiser is positional and follows Info's field order. The quotes in the folder name
  // show that string values are escaped.
  Info info{"/g/Velmo \"Online\"", "b7", 7, "0.2.0", "tr", "linux", true, 123};
  EXPECT_EQ(to_json(info),
            R"({"install_dir":"/g/Velmo \"Online\"","build":"b7","seq":7,"launcher":"0.2.0",)"
            R"("lang":"tr","os":"linux","autoplay":true,"free":123})");
}

TEST(InfoTest, GathersWhatIsInstalledAndChosen) {
  TempDir dir;
  // No settings file is written before the first gather, so that call also covers its absence.
  const auto settings = dir / "cfg" / "settings.json";
  const auto root = dir / "games" / "not" / "yet";  // its nearest existing ancestor is dir/games
  std::filesystem::create_directories(dir / "games");
  Info empty =
      gather_info(settings, options_from({{"VO_INSTALL_DIR", root.c_str()}, {"VO_AUTOPLAY", ""}}));
  EXPECT_EQ(empty.install_dir, root.string());
  EXPECT_EQ(empty.build, "");
  EXPECT_EQ(empty.seq, 0u);
  EXPECT_EQ(empty.lang, "");
  // Tied to kVersion; the two have to change together.
  EXPECT_EQ(empty.launcher, "0.2.0");
  EXPECT_EQ(empty.os, "linux");
  EXPECT_FALSE(empty.autoplay);
  EXPECT_GT(empty.free, 0u);

  // An installed manifest and a chosen language.
  vo::testing::TempDir release;
  vo::testing::ReleaseSpec spec;
  spec.seq = 5;
  spec.build = "b5";
  const auto built = vo::testing::build_release(spec, release.path());
  std::filesystem::create_directories(root);
  ASSERT_TRUE(save_current(root, *verify_manifest(built.manifest, built.signature)));
  // Not a real language code, which shows that the saved text is handed on unchecked.
  ASSERT_TRUE(update_settings(settings, [](Settings& s) { s.lang = "xx-not-a-code"; }));
  Info installed =
      gather_info(settings, options_from({{"VO_INSTALL_DIR", root.c_str()}, {"VO_AUTOPLAY", "0"}}));
  EXPECT_EQ(installed.build, "b5");
  EXPECT_EQ(installed.seq, 5u);
  EXPECT_EQ(installed.lang, "xx-not-a-code");
  EXPECT_TRUE(installed.autoplay);
}

TEST(InfoTest, FreeSpaceIsThatOfTheNearestExistingAncestor) {
  vo::testing::ScopedTmpfs small(1 << 20);
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const auto free = available_bytes_near(small.path() / "games" / "not" / "yet");
  EXPECT_EQ(free, available_bytes(small.path()).value_or(0));
  // The mount holds 1 << 20 = 1,048,576 bytes, so a larger figure would have come from another
  // file system.
  EXPECT_LE(free, 1u << 20);
  EXPECT_GT(free, 0u);
}

TEST(InfoTest, FreeSpaceOfAPathWithoutExistingAncestorIsZero) {
  EXPECT_EQ(available_bytes_near(""), 0u);
  EXPECT_GT(available_bytes_near("/definitely/not/here"), 0u);  // "/" exists
}

}  // namespace
}  // namespace vo
