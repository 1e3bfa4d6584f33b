#include "app/launcher/move_record.h"

#include <gtest/gtest.h>

#include "app/launcher/settings.h"
#include "base/text.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

namespace fs = std::filesystem;
using vo::testing::read_file;
using vo::testing::TempDir;
using vo::testing::write_file;
using namespace std::string_literals;

constexpr std::string_view kHeader = "velmo install move 1\n";

std::string record_text(std::initializer_list<std::string_view> fields) {
  std::string out(kHeader);
  for (std::string_view f : fields) {
    out += f;
    out += '\0';
  }
  return out;
}

TEST(MoveRecordTest, ReadsBackWhatItWritesByteForByte) {
  // An old folder from the environment need not be UTF-8; the record keeps its bytes.
  const MoveRecord record{"/home/u/caf\xe9/Velmo Online", "/mnt/disk/velmo", {"packs", "state"}};
  const auto parsed = parse_move_record(move_record_bytes(record));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, record);
}

TEST(MoveRecordTest, RefusesWhatNoLauncherWrote) {
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "not a move record of this launcher"},
      {"velmo install move 2\n/a\0/b\0"s, "not a move record of this launcher"},
      {std::string(kHeader) + "/a", "the record is cut short"},
      {record_text({"/a"}), "the record is cut short"},
      {record_text({"/a", "/b"}) + "packs", "the record is cut short"},
      {record_text({"a", "/b"}), "the record names a folder that is not absolute"},
      {record_text({"/a", ""}), "the record names a folder that is not absolute"},
      {record_text({"/a", "/b", "games"}),
       "the record names the folder `games` that a move never takes"},
      {record_text({"/a", "/b", "packs", "packs"}), "the record names the folder `packs` twice"},
      {record_text({"/a", "/b", "x\ny"}),
       "the record names the folder `x\\ny` that a move never takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const auto parsed = parse_move_record(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Settled by where each folder is: the settings are saved only once the target holds the whole
// install, and old copies are removed only after that.
TEST(MoveRecordTest, TheSettingsDecideWhetherAMoveIsFinishedOrUndone) {
  using S = SettleStep;
  const struct {
    bool settings_name_target, in_old, in_target;
    SettleStep step;
  } cases[] = {
      {false, true, false, S::kNone},             // not reached yet, or a copy not yet placed
      {false, false, true, S::kRenameBack},       // renamed away
      {false, true, true, S::kRemoveTargetCopy},  // copied, both whole
      {false, false, false, S::kNone},            // nothing to do anything with
      {true, true, true, S::kRemoveOldCopy},      // copied, saved, old copy not yet removed
      {true, false, true, S::kNone},              // renamed, or removed already
      {true, true, false, S::kNone},              // never remove the only copy
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settle_step(c.settings_name_target, c.in_old, c.in_target), c.step)
        << c.settings_name_target << c.in_old << c.in_target;
  }
}

class SettleTest : public ::testing::Test {
 protected:
  SettleTest() {
    write_file(old_ / "packs/base.vop", "pack");
    write_file(old_ / "state/current.bin", "current");
    write_file(old_ / "state/index/a.json.gz", "shard");
    EXPECT_TRUE(update_settings(settings_, [&](Settings& s) { s.install_dir = old_.string(); }));
  }
  void record() { ASSERT_TRUE(write_move_record(settings_, {old_, target_, {"packs", "state"}})); }
  TempDir dir_;
  const fs::path settings_ = dir_ / "config" / "settings.json";
  const fs::path old_ = dir_ / "old";
  const fs::path target_ = dir_ / "velmo";
};

// Cut short while copying state into a state folder the target already had: the undo takes out
// what the copy put there and leaves the user's own files.
TEST_F(SettleTest, AnUndoneCopyIntoTheUsersFolderLeavesTheUsersFiles) {
  write_file(target_ / "state/keep.txt", "mine");
  write_file(target_ / "state/index/mine.txt", "mine too");
  write_file(target_ / "state/current.bin", "curr");  // cut short
  write_file(target_ / "packs/base.vop", "pack");     // copied and placed
  write_file(partial_copy_path(target_, "packs") / "x", "?");
  record();
  settle_interrupted_move(settings_);
  EXPECT_EQ(read_file(target_ / "state/keep.txt"), "mine");
  EXPECT_EQ(read_file(target_ / "state/index/mine.txt"), "mine too");
  EXPECT_FALSE(fs::exists(target_ / "state/current.bin"));
  EXPECT_FALSE(fs::exists(target_ / "packs"));
  EXPECT_FALSE(fs::exists(partial_copy_path(target_, "packs")));
  EXPECT_EQ(read_file(old_ / "state/current.bin"), "current");
  EXPECT_EQ(read_file(old_ / "packs/base.vop"), "pack");
  EXPECT_FALSE(fs::exists(move_record_path(settings_)));
}

TEST_F(SettleTest, AFinishedMoveLosesItsOldCopiesAndNothingElse) {
  write_file(old_ / "notes.txt", "mine");
  fs::create_directories(target_);
  fs::rename(old_ / "packs", target_ / "packs");
  fs::copy(old_ / "state", target_ / "state", fs::copy_options::recursive);
  record();
  ASSERT_TRUE(update_settings(settings_, [&](Settings& s) { s.install_dir = target_.string(); }));
  settle_interrupted_move(settings_);
  EXPECT_FALSE(fs::exists(old_ / "state"));
  EXPECT_EQ(read_file(old_ / "notes.txt"), "mine");
  EXPECT_EQ(read_file(target_ / "packs/base.vop"), "pack");
  EXPECT_EQ(read_file(target_ / "state/index/a.json.gz"), "shard");
  EXPECT_FALSE(fs::exists(move_record_path(settings_)));
}

// A packs folder the user keeps elsewhere behind a link is moved as the link; undone, the link
// goes back as it is and nothing behind it is touched.
TEST_F(SettleTest, AnUndoneRenameOfALinkedPacksFolderPutsTheLinkBack) {
  const fs::path elsewhere = dir_ / "disk2" / "packs";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(old_ / "packs", elsewhere);
  fs::create_symlink(elsewhere, old_ / "packs");
  fs::create_directories(target_);
  fs::rename(old_ / "packs", target_ / "packs");  // the kill came after the first rename
  record();
  settle_interrupted_move(settings_);
  EXPECT_TRUE(fs::is_symlink(old_ / "packs"));
  EXPECT_EQ(fs::read_symlink(old_ / "packs"), elsewhere);
  EXPECT_EQ(read_file(elsewhere / "base.vop"), "pack");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "packs")));
  EXPECT_FALSE(fs::exists(move_record_path(settings_)));
}

TEST_F(SettleTest, ARecordThatCannotBeReadIsRemovedAndTouchesNothing) {
  fs::create_directories(target_);
  fs::rename(old_ / "packs", target_ / "packs");
  write_file(move_record_path(settings_), record_text({"/a", "relative"}));
  ::testing::internal::CaptureStderr();
  settle_interrupted_move(settings_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "move: the record of an interrupted move cannot be read, so it is removed: the record "
            "names a folder that is not absolute\n");
  EXPECT_FALSE(fs::exists(move_record_path(settings_)));
  EXPECT_TRUE(fs::exists(target_ / "packs/base.vop"));
}

}  // namespace
}  // namespace vo
