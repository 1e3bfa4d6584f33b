/*
 * Tests atomic replacement on a real file system: the content that ends up at the target, what
 * becomes of the temporary file beside it, and what survives a failure. Each fixture test works in
 * its own folder under the system's temporary directory, made before it and removed after it. The
 * tests compute the temporary path by hand, so they also pin down the naming that
 * temporary_path_for gives.
 */
#include "app/store/atomic_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace vo {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time apart; remove_all
    // then clears what an aborted run with the same id may have left.
    root_ = fs::temp_directory_path() /
            ("vo-atomic-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A missing file also reads as "", so absence has to be checked with fs::exists.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
};

TEST(TemporaryPathTest, ReplacesTheLastExtensionOfTheFinalComponent) {
  const struct {
    const char* target;
    const char* tmp;
  } cases[] = {
      {"state/current.bin", "state/current.tmp"},
      {"state/packstat.json", "state/packstat.tmp"},
      {"state/index/abc.json.gz", "state/index/abc.json.tmp"},
      {"settings.json", "settings.tmp"},
      {"dir.d/state", "dir.d/state.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_path_for(c.target), fs::path(c.tmp)) << c.target;
}

TEST_F(AtomicFileTest, WritesThroughMissingFoldersAndLeavesNoTemporaryFile) {
  const fs::path target = root_ / "state" / "index" / "abc.json.gz";
  // The explicit length of 12 keeps the zero byte and the x after it; a plain C string would end
  // at the zero.
  ASSERT_TRUE(write_atomic(target, std::string_view("\x1f\x8b payload\0x", 12)));
  EXPECT_EQ(read(target), std::string("\x1f\x8b payload\0x", 12));
  EXPECT_FALSE(fs::exists(root_ / "state" / "index" / "abc.json.tmp"));
  // Replacing keeps only the new content.
  ASSERT_TRUE(write_atomic(target, std::string_view("new")));
  EXPECT_EQ(read(target), "new");
}

TEST_F(AtomicFileTest, EmptyContentAndNamesWithoutExtension) {
  const fs::path target = root_ / "state";
  ASSERT_TRUE(write_atomic(target, std::string_view()));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_FALSE(fs::exists(root_ / "state.tmp"));
}

TEST_F(AtomicFileTest, FailedRenameKeepsTheTargetAndLeavesTheTemporaryFile) {
  // A non-empty folder where the file should go: the rename fails after the data was written.
  const fs::path target = root_ / "state" / "abc.json.gz";
  fs::create_directories(target / "occupied");
  auto status = write_atomic(target, std::string_view("data"));
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("(os error "), std::string::npos) << status.error();
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
  // The data was written in full before the rename failed, so it is still whole under the
  // temporary name.
  EXPECT_EQ(read(root_ / "state" / "abc.json.tmp"), "data");
}

TEST_F(AtomicFileTest, TheTemporaryFileIsMadeAfreshNeverThroughALink) {
  const fs::path target = root_ / "state" / "packstat.json";
  const fs::path tmp = root_ / "state" / "packstat.tmp";
  const fs::path victim = root_ / "victim.txt";
  std::ofstream(victim) << "mine";
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to another file", [&] { fs::create_symlink(victim, tmp); }},
      {"a link to a missing file", [&] { fs::create_symlink(root_ / "nowhere", tmp); }},
      {"a file a failed write left", [&] { std::ofstream(tmp) << "stale and longer"; }},
  };
  // The target is not removed between rounds, so the second and third also replace an existing
  // file.
  for (const auto& c : cases) {
    fs::create_directories(tmp.parent_path());
    // Removes a link itself, not the file it points to.
    fs::remove(tmp);
    c.plant();
    ASSERT_TRUE(write_atomic(target, std::string_view("{}"))) << c.what;
    EXPECT_EQ(read(target), "{}") << c.what;
    EXPECT_FALSE(fs::is_symlink(target)) << c.what;
    // symlink_status does not follow links, so even a dangling link left at the temporary path
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << c.what;
    EXPECT_EQ(read(victim), "mine") << c.what;
    // Creating the file through the dangling link would have made this one.
    EXPECT_FALSE(fs::exists(root_ / "nowhere")) << c.what;
  }
}

TEST_F(AtomicFileTest, ParentThatIsAFileFailsBeforeWriting) {
  std::ofstream(root_ / "plain") << "x";
  // The parent "plain" is a regular file, so the step that creates parent folders fails and no
  // temporary file is opened.
  auto status = write_atomic(root_ / "plain" / "settings.json", std::string_view("{}"));
  ASSERT_FALSE(status);
  EXPECT_EQ(read(root_ / "plain"), "x");
}

}  // namespace
}  // namespace vo
