#include "vopack/text_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vo::vopack {
namespace {

TEST(TextIndex, FindsWhatWasAssignedThroughEveryGrowth) {
  // Keys of every length around the hash's 8-byte words, and ones that differ only in their last
  // byte or their length.
  std::vector<std::string> keys = {"", "a", std::string("a\0", 2)};
  for (int i = 0; i < 500; ++i) keys.push_back(std::string(i % 19, 'x') + std::to_string(i));
  TextIndex index(1);  // grows many times on the way
  for (std::uint32_t i = 0; i < keys.size(); ++i) index.assign(keys[i], i);
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    const std::uint32_t* found = index.find(keys[i]);
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(*found, i);
  }
  EXPECT_EQ(index.find("absent"), nullptr);
  EXPECT_EQ(index.find(std::string(18, 'x') + "0"), nullptr);
}

TEST(TextIndex, ALaterAssignReplacesTheValue) {
  const std::string key = "stamp-7";
  TextIndex index(4);
  index.assign(key, 1);
  index.assign(key, 2);
  ASSERT_NE(index.find(key), nullptr);
  EXPECT_EQ(*index.find(key), 2u);
}

}  // namespace
}  // namespace vo::vopack
