/*
 * Runs read_whole_file against real entries in a temporary folder, against /proc and against a
 * missing path, comparing contents and exact failure texts. The fixture makes a fresh folder for
 * each of its tests and deletes it afterwards. A separate test without the fixture checks which
 * failures naming_path puts a path in front of. The expected error numbers and texts are those of
 * Linux.
 */
#include "base/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace vo {
namespace {

namespace fs = std::filesystem;

class ReadWholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vo-file-io-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

TEST_F(ReadWholeFileTest, OnlyRegularFilesWithinTheBoundAreRead) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;  // makes the entry "x"
    std::size_t bound;
    std::string want;  // the content, or the failure's text after "<dir>/x: "
    bool ok;
  } cases[] = {
      {"a regular file", [&](const fs::path& x) { write(x, "hello"); }, 5, "hello", true},
      {"an empty file", [&](const fs::path& x) { write(x, ""); }, 0, "", true},
      {"a link to a regular file",
       [&](const fs::path& x) {
         write(dir_ / "real", "linked");
         fs::create_symlink(dir_ / "real", x);
       },
       100, "linked", true},
      {"a file one byte past the bound", [&](const fs::path& x) { write(x, "hello!"); }, 5,
       "larger than 5 bytes", false},
      {"a link to an endless device", [](const fs::path& x) { fs::create_symlink("/dev/zero", x); },
       1 << 20, "not a regular file", false},
      {"a FIFO nobody writes to",
       [](const fs::path& x) { ASSERT_EQ(::mkfifo(x.c_str(), 0600), 0); }, 1 << 20,
       "not a regular file", false},
      {"a folder", [](const fs::path& x) { fs::create_directory(x); }, 1 << 20,
       "not a regular file", false},
  };
  for (const auto& c : cases) {
    const fs::path x = dir_ / "x";
    // Removes a link left by the previous case without touching its target, and does nothing on
    // the first pass.
    fs::remove_all(x);
    c.make(x);
    const auto start = std::chrono::steady_clock::now();
    auto got = read_whole_file(x, c.bound);
    // Guards against a slow refusal: the FIFO has no writer and /dev/zero has no end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
    if (c.ok) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      // The text names the path as given, so a link appears under its own name, not its target's.
      EXPECT_EQ(got.error(), x.string() + ": " + c.want) << c.what;
      EXPECT_EQ(got.failure().kind(), ErrorKind::kLocal) << c.what;
    }
  }
  // A missing file gives the system's error, as before.
  auto missing = read_whole_file(dir_ / "missing", 10);
  ASSERT_FALSE(missing);
  // No path here: the failed open returns os_error, which knows only the errno value.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(ReadWholeFileTest, FilesWithoutASizeAreReadToTheirEndOrTheBound) {
  // /proc files report a size of 0 and are read on until their end.
  auto status = read_whole_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  // A size of 0 skips the early check, so the bound is noticed only once the 11-byte buffer is
  // full.
  auto cut = read_whole_file("/proc/self/status", 10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "/proc/self/status: larger than 10 bytes");
}

TEST(NamingPathTest, OnlyLocalFailuresNameTheirPath) {
  EXPECT_EQ(naming_path("/r/packs/a.vop", os_error(EISDIR)).text(),
            "/r/packs/a.vop: Is a directory (os error 21)");
  EXPECT_EQ(naming_path("/r/packs/a.vop", os_error(EISDIR)).os_code(), EISDIR);
  // Storage failures keep the text the "disk:" wording is made from.
  EXPECT_EQ(naming_path("/r/a", os_error(ENOSPC)).text(), "No space left on device (os error 28)");
  // A kind that no errno value maps to passes through unchanged as well.
  EXPECT_EQ(naming_path("/r/a", fail(ErrorKind::kOffline, "offline: x")).text(), "offline: x");
}

}  // namespace
}  // namespace vo
