#include "app/patcher/gathered_writes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

namespace crypto = vopack::crypto;
constexpr std::size_t kBlock = BackgroundSha256::kBlockBytes;

std::uint64_t length_of(const std::filesystem::path& path) {
  return std::filesystem::file_size(path);
}

// Whatever the sizes of the pieces, the file never holds more than the whole blocks fed until
// write_out(), which writes the rest and waits for it: then the file holds every byte fed, in
// order, and the digest is theirs. A write_out() in the middle (as before a progress report) finds
// the file holding exactly what was fed, and the blocks after it still come out whole and in order.
TEST(GatheredWritesConcurrent, TheFileHoldsEveryByteFedAfterWriteOut) {
  const std::string data = vo::testing::pattern_bytes(5 * kBlock + 300'001, 5);
  const struct {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t write_out_at;  // a write_out() once this many bytes are fed; 0: none
  } cases[] = {
      {"16 KiB pieces", {16 << 10}, 0},
      {"pieces of odd sizes", {1, 65'537, 999'999, 3}, 0},
      {"one block at a time", {kBlock}, 0},
      {"everything at once", {data.size()}, 0},
      {"16 KiB pieces, written out in between", {16 << 10}, 700 << 10},
      {"odd pieces, written out in between", {1, 65'537, 999'999, 3}, 2 * kBlock + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vo::testing::TempDir dir;
    const auto path = dir / "part";
    WriteFile file;
    ASSERT_TRUE(file.open(path, false));
    BackgroundSha256 sha;
    {
      GatheredWrites writes(file.fd(), sha);
      std::size_t fed = 0;
      bool wrote_out = false;
      for (std::size_t i = 0; fed < data.size(); ++i) {
        const std::size_t n = std::min(c.sizes[i % c.sizes.size()], data.size() - fed);
        ASSERT_TRUE(writes.add(crypto::as_bytes(std::string_view(data).substr(fed, n))));
        fed += n;
        if (c.write_out_at != 0 && !wrote_out && fed >= c.write_out_at) {
          ASSERT_TRUE(writes.write_out());
          EXPECT_EQ(length_of(path), fed);
          EXPECT_EQ(writes.written(), fed);
          wrote_out = true;
        }
        EXPECT_LE(length_of(path), fed);
      }
      ASSERT_TRUE(writes.write_out());
      EXPECT_EQ(writes.written(), data.size());
    }
    ASSERT_TRUE(file.close());
    EXPECT_TRUE(vo::testing::read_file(path) == data);
    EXPECT_EQ(sha.finish(), crypto::sha256(crypto::as_bytes(data)));
  }
}

// A full disk is told by the first call after the write that met it: the add() whose block fills,
// or the write_out() of what is gathered; bytes that only gather write nothing.
TEST(GatheredWritesConcurrent, AFailedWriteIsTold) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::string data = vo::testing::pattern_bytes(6 * kBlock, 6);
  {
    BackgroundSha256 sha;
    GatheredWrites writes(full, sha);
    EXPECT_TRUE(writes.add(crypto::as_bytes(std::string_view(data).substr(0, 1000))));
    const Status wrote = writes.write_out();
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.failure().kind(), ErrorKind::kDiskFull) << wrote.error();
    EXPECT_EQ(writes.written(), 0u);
  }
  {
    BackgroundSha256 sha;
    GatheredWrites writes(full, sha);
    // Blocks go to be written as they fill; by the last of six the first one's failure is known.
    const Status added = writes.add(crypto::as_bytes(data));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.failure().kind(), ErrorKind::kDiskFull) << added.error();
    const Status after = writes.write_out();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.failure().kind(), ErrorKind::kDiskFull);
  }
  ::close(full);
}

}  // namespace
}  // namespace vo
