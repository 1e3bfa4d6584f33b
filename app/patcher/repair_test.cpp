#include "app/patcher/repair.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/patcher/patcher_testing.h"
#include "app/store/pack_stamps.h"
#include "app/store/store.h"
#include "app/store/store_layout.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using vo::testing::make_file;
using vo::testing::pattern_bytes;

using vo::testing::TempDir;

class RepairTest : public vo::testing::PatcherTest {
 protected:
  void SetUp() override {
    vo::testing::ReleaseSpec spec;
    spec.packs = {{"a", ""}, {"b", ""}};
    auto w = make_file("w", pattern_bytes(400, 'w'), "a");
    w.alt_pack = "b";
    w.alt_content = std::string(90, 'W');
    spec.shards = {{make_file("x", pattern_bytes(1000, 'x'), "a"),
                    make_file("y", pattern_bytes(50, 'y'), "a"), w},
                   {make_file("z", pattern_bytes(3000, 'z'), "b")}};
    publish(spec);
    vo::testing::install_release_files(release_.path(), root_.path());
  }

  Result<std::uint64_t> repair(const PackNames& packs) {
    return repair_files(context(), built_.top, packs);
  }
  // Offset and size of a record in its pack, from the catalog the release builder made.
  std::pair<std::uint64_t, std::uint64_t> where(const std::string& name, bool alt = false) {
    auto catalog = load_catalog(root_.path(), built_.top);
    const vopack::Rec* rec = catalog->get(name);
    if (alt) rec = rec->alt.get();
    return {rec->offset, rec->size};
  }
  void flip(const std::string& pack, std::uint64_t offset) {
    const auto path = pack_path(root_.path(), pack);
    std::string bytes = vo::testing::read_file(path);
    bytes[offset] ^= 0x40;
    vo::testing::write_file(path, bytes);
  }
  std::vector<vo::testing::ServedRequest> requests() { return server_->log(); }
  std::string served(const std::string& pack) { return served_pack(pack); }
  std::string local(const std::string& pack) { return local_pack(pack); }
};

TEST_F(RepairTest, IntactPacksAreOnlyVerifiedAndStamped) {
  auto n = repair({"a", "b"});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(requests().empty());
  const auto verify = events_.payloads_with(R"("phase":"verify","done":4540,"total":4540,)");
  EXPECT_EQ(verify.size(), 1u);
  const PackStat stat = load_packstat(root_.path());
  EXPECT_TRUE(pack_intact(root_.path(), stat, "a", built_.top.packs.at("a")));
  EXPECT_TRUE(pack_intact(root_.path(), stat, "b", built_.top.packs.at("b")));
}

TEST_F(RepairTest, ADamagedRecordIsFetchedByItsExactRange) {
  const auto [offset, size] = where("y");
  flip("a", offset + 10);
  auto n = repair({"a"});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].path, "/packs/a.vop");
  EXPECT_EQ(requests()[0].range,
            "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + size - 1));
  EXPECT_EQ(local("a"), served("a"));
  const auto mended = events_.payloads_with(R"("phase":"repair")");
  ASSERT_EQ(mended.size(), 1u);
  EXPECT_NE(mended[0].find(R"("done":50,"total":50,)"), std::string::npos) << mended[0];
  EXPECT_NE(mended[0].find(R"("files":1,)"), std::string::npos);
}

TEST_F(RepairTest, AShortPackIsExtendedAndItsTailFetched) {
  const auto path = pack_path(root_.path(), "b");
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
  auto n = repair({"b"});
  ASSERT_TRUE(n) << n.error();
  EXPECT_GE(*n, 1u);
  EXPECT_EQ(local("b"), served("b"));
}

TEST_F(RepairTest, AFallbackRecordIsMendedUnderItsMainName) {
  const auto [offset, size] = where("w", /*alt=*/true);
  flip("b", offset);
  auto n = repair({"b"});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(local("b"), served("b"));
  // The same damage with a server that refuses names the main record.
  flip("b", offset);
  server_->set_rule("/packs/b.vop", R"({"ignore_range": true})");
  auto refused = repair({"b"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "repair w: HTTP 200");
}

// One catalog serves the whole repair: the mended records are read again through a fresh store on
// it, and the caller gets it back for its own use. (A fallback record's main name still comes
// from it after the mending.)
TEST_F(RepairTest, TheCatalogIsBuiltOnceAndGivenBack) {
  const auto [offset, size] = where("w", /*alt=*/true);
  flip("b", offset);
  int builds = 0;
  const CatalogLoader counted = [&](const vopack::Top& top) {
    ++builds;
    return load_catalog(root_.path(), top);
  };
  std::optional<vopack::Catalog> kept;
  auto n = repair_files(context(), built_.top, {"a", "b"}, counted, &kept);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(local("b"), served("b"));
  EXPECT_EQ(builds, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->recs.size(), 4u);
  ASSERT_NE(kept->get("w"), nullptr);
  EXPECT_EQ(kept->get("w")->alt->offset, offset);

  // The same record damaged again, and mended with a server that sends the wrong bytes: the check
  // after the mending names the main record, from the one catalog.
  flip("b", offset);
  server_->set_rule("/packs/b.vop", "{\"flip\": [" + std::to_string(offset) + "]}");
  auto still = repair_files(context(), built_.top, {"b"}, counted, &kept);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error(), "w is still damaged after repair");
  EXPECT_EQ(builds, 2);
}

TEST_F(RepairTest, TheSeedCopyIsNeverWrittenThroughALink) {
  const auto seed_pack = release_ / "packs" / "a.vop";
  const std::string seed_bytes = vo::testing::read_file(seed_pack);
  const auto path = pack_path(root_.path(), "a");
  std::filesystem::remove(path);
  ASSERT_EQ(::link(seed_pack.c_str(), path.c_str()), 0);
  // Damage the seed copy's data through the link, then serve the good bytes from elsewhere.
  TempDir good;
  vo::testing::write_file(good / "packs" / "a.vop", seed_bytes);
  server_->mount("/", good.path());
  const auto [offset, size] = where("x");
  flip("a", offset + 1);  // writes through the link: the seed copy is damaged too
  const std::string damaged_seed = vo::testing::read_file(seed_pack);
  auto n = repair({"a"});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(local("a"), seed_bytes);
  EXPECT_EQ(vo::testing::read_file(seed_pack), damaged_seed);  // untouched by the repair
  EXPECT_FALSE(std::filesystem::exists(root_ / "packs" / "a.own"));
}

TEST_F(RepairTest, ThePrivateCopyIsMadeAfreshNeverThroughALinkInItsPlace) {
  const auto victim = root_ / "victim.txt";
  vo::testing::write_file(victim, "mine");
  std::filesystem::create_symlink(victim, root_ / "packs" / "a.own");
  const auto [offset, size] = where("x");
  flip("a", offset + 1);
  auto n = repair({"a"});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(local("a"), served("a"));
  EXPECT_EQ(vo::testing::read_file(victim), "mine");
  EXPECT_FALSE(std::filesystem::is_symlink(pack_path(root_.path(), "a")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "packs" / "a.own")));
}

TEST_F(RepairTest, BodiesOfTheWrongLengthAreShortReads) {
  const auto [offset, size] = where("y");
  for (size_t length : {size_t{3}, size_t{size + 10}}) {
    flip("a", offset);
    server_->clear_rules();
    const std::string rule =
        R"({"status": 206, "body": ")" + std::string(length, 'q') + R"(", "count": 1})";
    server_->set_rule("/packs/a.vop", rule);
    auto r = repair({"a"});
    ASSERT_FALSE(r) << length;
    EXPECT_EQ(r.error(), "repair y: short read") << length;
    flip("a", offset);  // undo, so the next round starts from one damaged byte
  }
}

TEST_F(RepairTest, OfflineWhenNoServerAnswers) {
  const auto [offset, size] = where("z");
  flip("b", offset);
  stop_server();
  auto r = repair({"b"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("offline: repair z: ")) << r.error();
  EXPECT_TRUE(load_packstat(root_.path()).empty());  // stamps only after a successful repair
}

}  // namespace
}  // namespace vo
