/*
 * Compares BackgroundSha256 with the plain one-call digest of the same bytes. The tests vary the
 * sizes of the pieces, put a file ahead of the stream, and drop objects without calling finish().
 */
#include "app/patcher/background_sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

namespace crypto = vopack::crypto;

// The digest of `data` fed in pieces of the given sizes, in turn, until it is all fed.
crypto::Sha256Digest fed_in_pieces(const std::string& data, const std::vector<std::size_t>& sizes) {
  BackgroundSha256 sha;
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    // The sizes repeat from the start when used up, and the last piece is cut to what is left. A
    // list of zeros only would never end the loop.
    const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
    sha.update(crypto::as_bytes(std::string_view(data).substr(at, n)));
    at += n;
  }
  return sha.finish();
}

// The data makes nine full blocks and a partial one of 12345 bytes, so the four slots come round
// more than twice and finish() has a remainder to hand over.
TEST(BackgroundSha256Concurrent, EqualsOneDigestOfTheSameBytesHoweverTheyAreFed) {
  // Past several rounds of the blocks, with pieces that straddle the blocks' bounds.
  const std::string data = vo::testing::pattern_bytes((9 << 20) + 12345, 7);
  const auto want = crypto::sha256(crypto::as_bytes(data));
  const struct {
    const char* what;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"one call", {data.size()}},
      {"16 KiB pieces", {16 << 10}},
      {"pieces of odd sizes", {1, 65'537, 999'999, 3}},
      {"exactly one block at a time", {1 << 20}},
      {"a block and one byte", {(1 << 20) + 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fed_in_pieces(data, c.sizes), want) << c.what;
  }
  // With nothing fed, no block is allocated and no thread starts; finish() must still give the
  // digest of empty input.
  BackgroundSha256 nothing;
  EXPECT_EQ(nothing.finish(), crypto::sha256({}));
  // Three one-byte updates never fill a block, so the bytes are handed over only by finish().
  EXPECT_EQ(fed_in_pieces("abc", {1}), crypto::sha256(crypto::as_bytes("abc")));
}

TEST(BackgroundSha256Concurrent, AFileFedFirstComesBeforeTheBytesThatFollow) {
  vo::testing::TempDir dir;
  const std::string kept = vo::testing::pattern_bytes(3'000'000, 1);
  const std::string rest = vo::testing::pattern_bytes(2'500'000, 2);
  vo::testing::write_file(dir / "part", kept);
  BackgroundSha256 sha;
  auto count = sha.add_file(dir / "part");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, kept.size());
  sha.update(crypto::as_bytes(rest));
  EXPECT_EQ(sha.finish(), crypto::sha256(crypto::as_bytes(kept + rest)));

  BackgroundSha256 missing;
  EXPECT_FALSE(missing.add_file(dir / "missing"));
}

TEST(BackgroundSha256Concurrent, AnObjectLeftUnfinishedEndsItsThread) {
  const std::string data = vo::testing::pattern_bytes(6 << 20, 3);
  for (int i = 0; i < 20; ++i) {
    BackgroundSha256 sha;
    // Six full blocks are handed over and finish() is never called, so the destructor has to end
    // and join the thread, which may still have blocks to hash.
    sha.update(crypto::as_bytes(data));
  }
}

}  // namespace
}  // namespace vo
