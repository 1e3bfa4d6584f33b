/*
 * Compares the built paths with literal ones and checks that malformed shard ids give an error in
 * place of a path.
 */
#include "app/store/store_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace vo {
namespace {

TEST(PathsTest, PackAndIndexPaths) {
  EXPECT_EQ(pack_path("/r", "base"), std::filesystem::path("/r/packs/base.vop"));
  auto index = index_path("/r", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index,
            std::filesystem::path("/r/state/index/0123456789abcdef0123456789abcdef.json.gz"));
  // Each id breaks one rule: path characters, upper-case digits, 31 characters where 32 are
  // needed, no characters.
  for (const char* bad : {"../../../../etc/passwd", "0123456789ABCDEF0123456789ABCDEF",
                          "0123456789abcdef0123456789abcde", ""}) {
    auto r = index_path("/r", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("shard ") + bad + ": hash mismatch");
  }
}

}  // namespace
}  // namespace vo
