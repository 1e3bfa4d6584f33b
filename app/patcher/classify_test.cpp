/*
 * Checks, against real files in a temporary directory, how packs are sorted into intact, to be
 * hashed, to be downloaded or deleted, and the room, file-name, clean-up and group rules around
 * that. The fixture builds up a manifest, pack files and a stamp map side by side, and tests pass
 * these to the functions and compare both the results and the files left behind. Some calls delete
 * files, so the order of steps within a test matters.
 */
#include "app/patcher/classify.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/store/pack_stamps.h"
#include "app/store/store_layout.h"
#include "base/text.h"
#include "tests/support/test_support.h"
#include "vopack/crypto.h"

namespace vo {
namespace {

using vo::testing::options_from;
using vo::testing::TempDir;
using vo::testing::write_file;

std::string sha256_hex(std::string_view bytes) {
  return hex_digits(vopack::crypto::sha256(vopack::crypto::as_bytes(bytes)));
}

class ClassifyTest : public ::testing::Test {
 protected:
  // Adds a pack to the manifest; `content` is written to its file unless it is null.
  void add_pack(const std::string& name, const std::string& group, const char* content,
                bool stamped = false) {
    // Null content still gets a manifest entry, with size 0, so the manifest can name a pack that
    // has no file.
    const std::string bytes = content ? content : "";
    manifest_.packs[name] = {bytes.size(), sha256_hex(bytes), group};
    if (!content) return;
    write_file(pack_path(root_.path(), name), bytes);
    if (stamped) stat_[name] = *verified_stamp(pack_path(root_.path(), name), sha256_hex(bytes));
  }

  TempDir root_;
  vopack::Top manifest_;
  PackStat stat_;
};

TEST_F(ClassifyTest, WantedGroupsFile) {
  EXPECT_TRUE(read_wanted_groups(root_.path()).empty());
  // Space after the array is accepted, other trailing text is not, and one element that is not a
  // string discards the whole list: a beside the number 1 is not kept.
  const struct {
    const char* text;
    NameSet want;
  } cases[] = {
      {"[\"a\",\"b\"]\n  ", {"a", "b"}},
      {"[\"a\",\"b\"] x", {}},
      {"[\"a\",1]", {}},
      {"{\"a\":1}", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    write_file(root_ / "state/groups.json", c.text);
    EXPECT_EQ(read_wanted_groups(root_.path()), c.want) << c.text;
  }
}

TEST_F(ClassifyTest, EveryPackGetsItsAction) {
  manifest_.groups = {"g1", "g2"};
  add_pack("base", "", "intact base", /*stamped=*/true);
  add_pack("base2", "", nullptr);         // wanted, missing
  add_pack("base3", "", "unstamped");     // wanted, present
  add_pack("hd1", "g1", "not wanted");    // unwanted, present
  add_pack("hd1b", "g1", nullptr);        // unwanted, missing
  add_pack("hd2", "g2", "wanted group");  // wanted, present
  add_pack("hd2b", "g2", nullptr);        // wanted, missing
  add_pack("orphan", "nosuch", nullptr);  // names no group: base content
  // Stamped for another release's bytes of the same size: not intact for this manifest.
  add_pack("base4", "", "older bytes", true);
  add_pack("hd1c", "g1", "older hd", true);
  // Only the digest is replaced; the rest of the stamp still fits the file, so the digest alone
  // has to give these two away.
  for (const char* name : {"base4", "hd1c"}) stat_[name].sha256 = sha256_hex("newer");
  // Stamped by a launcher that kept no digest: hashed, never deleted for it.
  add_pack("base5", "", "legacy base", true);
  add_pack("hd1d", "g1", "legacy hd", true);
  for (const char* name : {"base5", "hd1d"}) stat_[name].sha256.clear();
  const NameSet wanted = {"g2"};

  // The repair run must come first: it leaves hd1 and hd1c in place, while the plain run deletes
  // them.
  const Classification repair = classify_packs(root_.path(), manifest_, stat_, wanted, true);
  EXPECT_EQ(repair.verify, (NameSet{"base3", "base4", "base5", "hd1", "hd1c", "hd1d", "hd2"}));
  EXPECT_EQ(repair.download, (std::vector<std::string>{"base2", "hd2b", "orphan"}));
  EXPECT_TRUE(std::filesystem::exists(pack_path(root_.path(), "hd1")));

  const Classification plain = classify_packs(root_.path(), manifest_, stat_, wanted, false);
  // Without repair, the unwanted hd1 (no stamp) and hd1c (another digest) are deleted instead of
  // hashed; hd1d has a stamp without a digest, so it is still hashed.
  EXPECT_EQ(plain.verify, (NameSet{"base3", "base4", "base5", "hd1d", "hd2"}));
  EXPECT_EQ(plain.download, repair.download);
  EXPECT_FALSE(std::filesystem::exists(pack_path(root_.path(), "hd1")));   // deleted
  EXPECT_FALSE(std::filesystem::exists(pack_path(root_.path(), "hd1c")));  // deleted
  EXPECT_TRUE(std::filesystem::exists(pack_path(root_.path(), "hd1d")));
  EXPECT_TRUE(std::filesystem::exists(pack_path(root_.path(), "base")));

  // The intact base pack, once its file is gone, is downloaded again.
  std::filesystem::remove(pack_path(root_.path(), "base"));
  // The stamp of base is still in stat_, which shows that a stamp without its file counts for
  // nothing.
  EXPECT_EQ(classify_packs(root_.path(), manifest_, stat_, wanted, false).download,
            (std::vector<std::string>{"base", "base2", "hd2b", "orphan"}));
}

TEST_F(ClassifyTest, HashedPacksLeaveTheVerifySetWithAFreshStamp) {
  add_pack("good", "", "good bytes");
  add_pack("bad", "", "bad bytes");
  // Both texts are 9 bytes long, so the size agrees with the manifest and only hashing can tell
  // them apart.
  write_file(pack_path(root_.path(), "bad"), "bad bytez");
  add_pack("gone", "", nullptr);
  NameSet verify = {"good", "bad", "gone"};
  drop_intact_packs(verify, root_.path(), manifest_, stat_);
  EXPECT_EQ(verify, (NameSet{"bad", "gone"}));
  ASSERT_TRUE(stat_.contains("good"));
  EXPECT_EQ(stat_.at("good"), (PackStamp{*file_stamp(pack_path(root_.path(), "good")),
                                         manifest_.packs.at("good").sha256}));
  EXPECT_FALSE(stat_.contains("bad"));
  // Presence is judged without the digest: bad counts although its bytes are wrong.
  EXPECT_EQ(present_packs(root_.path(), manifest_), (NameSet{"good", "bad"}));
}

TEST_F(ClassifyTest, RoomNeedsTheMarginAndShowsWholeMegabytes) {
  const std::uint64_t need = 1'500'000'000 - 100'000'000;
  EXPECT_EQ(room_for("/games", need, 1'400'000'000).error(),
            "disk: full (needs 1400 MB, 1400 MB free in /games)");
  // The margin is 64 MiB: 1,400,000,000 + 67,108,864 = 1,467,108,864 free bytes just suffice, and
  // one byte less does not.
  EXPECT_TRUE(room_for("/games", need, 1'467'108'864));
  EXPECT_FALSE(room_for("/games", need, 1'467'108'863));
  // Halves round to the even megabyte: 2.5 is shown as 2 and 3.5 as 4.
  EXPECT_EQ(room_for("/g", 2'500'000, 3'500'000).error(),
            "disk: full (needs 2 MB, 4 MB free in /g)");
  // Need plus margin is exactly the largest 64-bit value here. In the next check the sum would
  // wrap round to 67,108,863 and seem to fit, yet it has to be refused.
  EXPECT_TRUE(room_for("/g", ~std::uint64_t{0} - (64 << 20), ~std::uint64_t{0}));
  EXPECT_FALSE(room_for("/g", ~std::uint64_t{0}, ~std::uint64_t{0}));

  write_file(root_ / "packs/a.part", std::string(1000, 'x'));
  EXPECT_EQ(partial_bytes({"a", "b"}, root_.path()), 1000u);

  const std::uint64_t huge = ~std::uint64_t{0} / 2;
  {
    // VO_TEST_SKIP_ROOM takes effect only together with VO_TEST, so the same need is refused here
    // and accepted below.
    const bool normal =
        options_from({{"VO_TEST_SKIP_ROOM", ""}, {"VO_TEST", nullptr}}).skip_room_check;
    EXPECT_FALSE(ensure_room(root_.path(), huge, normal));
    const bool test = options_from({{"VO_TEST_SKIP_ROOM", ""}, {"VO_TEST", ""}}).skip_room_check;
    EXPECT_TRUE(ensure_room(root_.path(), huge, test));
  }
  EXPECT_TRUE(ensure_room(root_.path(), 0, false));
}

// Only the last ending is removed, so base.vop.part gives base.vop. a.bvop ends in vop but not in
// .vop, so it is cut at its first dot and gives a.
TEST(PackOfFileTest, TheFinalEndingNamesThePack) {
  const struct {
    const char* file;
    std::optional<std::string> pack;
  } cases[] = {
      {"base.vop", "base"},
      {"base.part", "base"},
      {"base.2.vop", "base.2"},  // pack names may hold dots
      {"base.2.part", "base.2"},
      {"a.b.c.vop", "a.b.c"},
      {".vop", ""},
      {"base.vop.part", "base.vop"},
      {"xvop", "xvop"},  // another "vop" ending: the text before the first "."
      {"a.bvop", "a"},
      {"base.own", std::nullopt},
      {"base.tmp", std::nullopt},
      {"notes.txt", std::nullopt},
      {"base.vop.own", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pack_of_file(c.file), c.pack) << c.file;
}

TEST_F(ClassifyTest, CleanUpKeepsWhatTheManifestNames) {
  add_pack("base", "", "b");
  add_pack("base.2", "", "b2");
  manifest_.packs["hd1"] = {1, "x", ""};
  for (const char* name : {"old.vop", "old.part", "xvop", "a.b.vop", "base.3.vop", "hd1.part",
                           "base.2.part", "base.own", "notes.txt", "old.tmp"}) {
    write_file(root_ / "packs" / name, "x");
  }
  clean_up_packs(root_.path(), manifest_);
  // Names are compared whole: base.3.vop goes although base and base.2 are packs, and xvop goes
  // because it reads as a pack the manifest lacks.
  for (const char* gone : {"old.vop", "old.part", "xvop", "a.b.vop", "base.3.vop"}) {
    EXPECT_FALSE(std::filesystem::exists(root_ / "packs" / gone)) << gone;
  }
  for (const char* kept :
       {"base.vop", "base.2.vop", "base.2.part", "hd1.part", "base.own", "notes.txt", "old.tmp"}) {
    EXPECT_TRUE(std::filesystem::exists(root_ / "packs" / kept)) << kept;
  }

  const std::string id = "0123456789abcdef0123456789abcdef";
  manifest_.shards = {{id, 3}};
  // In the index folder a .tmp file goes even when its shard is listed, unlike old.tmp among the
  // packs.
  for (std::string name : {id + ".json.gz", id + ".json.tmp", std::string("ffff.json.gz")}) {
    write_file(root_ / "state/index" / name, "x");
  }
  std::filesystem::create_directories(root_ / "state/index/sub");
  clean_up_index(root_.path(), manifest_.shards);
  EXPECT_TRUE(std::filesystem::exists(root_ / "state/index" / (id + ".json.gz")));
  EXPECT_FALSE(std::filesystem::exists(root_ / "state/index" / (id + ".json.tmp")));
  EXPECT_FALSE(std::filesystem::exists(root_ / "state/index/ffff.json.gz"));
}

TEST_F(ClassifyTest, StampsPrunedAndGroupsJudged) {
  // g1 is listed twice and empty has no packs: the result keeps the manifest's order and repeats,
  // and a group without packs counts as complete.
  manifest_.groups = {"g1", "empty", "g2", "g1"};
  add_pack("a", "g1", "a", true);
  add_pack("b", "g1", "b", true);
  add_pack("c", "g2", "c", false);
  stat_["gone"] = {{1, 2}, ""};
  const PackStat pruned = prune_packstat(stat_, manifest_);
  // a and b remain; c was never stamped, so g2 is incomplete although its file is there.
  EXPECT_EQ(pruned.size(), 2u);
  EXPECT_FALSE(pruned.contains("gone"));
  EXPECT_EQ(complete_groups(manifest_, root_.path(), pruned),
            (std::vector<std::string>{"g1", "empty", "g1"}));
  EXPECT_FALSE(group_intact("g2", manifest_, root_.path(), pruned));
}

}  // namespace
}  // namespace vo
