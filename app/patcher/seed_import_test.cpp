/*
 * Checks how import_seed fills a content store from a local release folder, and how
 * seed_content_dir picks that folder. The fixture builds one release without a server; each import
 * test points a context at a root, runs the import, then reads the outcome from the files, the
 * saved stamps and the captured events. Tests may damage the release folder, since it is made anew
 * for each of them.
 */
#include "app/patcher/seed_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "app/patcher/patcher_testing.h"
#include "app/store/pack_stamps.h"
#include "app/store/store_layout.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using vo::testing::make_file;

using vo::testing::options_from;
using vo::testing::ReleaseFile;
using vo::testing::TempDir;
using vopack::SignedManifest;

// A seed release of three packs (a: 1000 B, b: 2000 B, c: 30000 B of records).
vo::testing::ReleaseSpec seed_spec() {
  vo::testing::ReleaseSpec spec;
  // Without a gap the packs are exactly as long as their records, which the totals 33000 and 3000
  // expected below depend on.
  spec.gap = 0;
  spec.packs = {{"a", ""}, {"b", ""}, {"c", ""}};
  spec.shards = {
      {make_file("x", std::string(1000, 'x'), "a"), make_file("y", std::string(2000, 'y'), "b")},
      {make_file("z", std::string(30000, 'z'), "c")}};
  return spec;
}

SignedManifest signed_manifest(const vo::testing::BuiltRelease& built) {
  return SignedManifest{built.top, built.manifest, built.signature};
}

// Gives 0 when the file cannot be examined, so a missing pack fails a comparison with 1 or 2.
nlink_t link_count(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// The release folder is the seed folder; no server is needed.
class SeedImportTest : public vo::testing::PatcherTest {
 protected:
  void SetUp() override { publish(seed_spec(), /*serve=*/false); }

  CheckContext seed_context(const fs::path& root) {
    fs::create_directories(root / "packs");  // the check makes packs/ before importing
    return context(root);
  }
  std::vector<std::pair<std::string, std::string>> events() const { return events_.events(); }

  const TempDir& seed_ = release_;
};

TEST_F(SeedImportTest, SeedFolderCandidates) {
  TempDir other, resources;
  // The context as a check makes it: the resource folder, then start-up's record.
  auto candidates = [](std::optional<fs::path> resource_dir, const Options& options) {
    // The root "/" plays no part: the lookup uses the folders named in the context and those
    // beside the executable.
    CheckContext ctx{nullptr, "/", "", *net::HttpClient::create(), std::move(resource_dir)};
    ctx.use_options(options);
    return seed_content_dir(ctx);
  };
  EXPECT_EQ(candidates(std::nullopt, options_from({{"VO_CONTENT_DIR", seed_.path().c_str()}})),
            seed_.path());
  const Options other_seed = options_from({{"VO_CONTENT_DIR", other.path().c_str()}});
  // No manifest.json there.
  EXPECT_EQ(candidates(std::nullopt, other_seed), std::nullopt);
  fs::create_directories(resources / "content" / "manifest.json");  // a folder does not count
  EXPECT_EQ(candidates(resources.path(), other_seed), std::nullopt);
  fs::remove(resources / "content" / "manifest.json");
  vo::testing::write_file(resources / "content" / "manifest.json", "{}");
  EXPECT_EQ(candidates(resources.path(), other_seed), resources / "content");
  {
    TempDir app;
    vo::testing::write_file(app / "content" / "manifest.json", "{}");
    // The AppImage file itself is never created; the lookup needs just its parent folder.
    const Options appimage = options_from(
        {{"VO_CONTENT_DIR", other.path().c_str()}, {"APPIMAGE", (app / "Velmo.AppImage").c_str()}});
    EXPECT_EQ(candidates(std::nullopt, appimage), app / "content");
  }
}

TEST_F(SeedImportTest, LinksPacksOnOneFileSystemAndRecordsTheirStamps) {
  const auto ctx = seed_context(root_.path());
  ASSERT_TRUE(import_seed(ctx, seed_.path(), signed_manifest(built_)));
  const PackStat stat = load_packstat(root_.path());
  for (const char* name : {"a", "b", "c"}) {
    // Two names for one file, the seed's and the store's. Both temporary folders must share a file
    // system, or the import copies and the count is 1.
    EXPECT_EQ(link_count(pack_path(root_.path(), name)), 2u) << name;
    ASSERT_TRUE(stat.contains(name));
    EXPECT_TRUE(pack_intact(root_.path(), stat, name, built_.top.packs.at(name)));
  }
  for (const auto& shard : built_.top.shards) {
    EXPECT_TRUE(fs::exists(root_ / "state/index" / (shard.id + ".json.gz")));
  }
  // One event per pack; the last one counts everything.
  const auto events = this->events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "patch");
    EXPECT_NE(payload.find(R"("phase":"import")"), std::string::npos);
    EXPECT_NE(payload.find(R"("total":33000,)"), std::string::npos) << payload;
  }
  // Workers add to one atomic counter and may report in any order, yet just one event reaches the
  // full sum: a, c, b finishing in turn give 1000, 31000, 33000.
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(),
                    [](auto& e) { return e.second.find(R"("done":33000,)") != std::string::npos; }),
      1);
}

TEST_F(SeedImportTest, WrongDigestAndMissingPacksAreLeftToTheDownload) {
  std::string bytes = vo::testing::read_file(seed_ / "packs/b.vop");
  // Changes one bit but not the length, so it takes the digest check to reject the pack once it is
  // linked.
  bytes[5] ^= 1;
  vo::testing::write_file(seed_ / "packs/b.vop", bytes);
  fs::remove(seed_ / "packs/c.vop");
  const auto ctx = seed_context(root_.path());
  ASSERT_TRUE(import_seed(ctx, seed_.path(), signed_manifest(built_)));
  const PackStat stat = load_packstat(root_.path());
  EXPECT_TRUE(stat.contains("a"));
  EXPECT_FALSE(stat.contains("b"));
  EXPECT_FALSE(fs::exists(pack_path(root_.path(), "b")));
  EXPECT_FALSE(fs::exists(pack_path(root_.path(), "c")));
  ASSERT_EQ(events().size(), 2u);  // c is not counted at all
  // 1000 + 2000: the total is summed from the packs present before the workers start, so b counts
  // although it is then rejected.
  EXPECT_NE(events()[0].second.find(R"("total":3000,)"), std::string::npos);
}

TEST_F(SeedImportTest, CopiesAcrossFileSystemsAndReportsAFullDisk) {
  vo::testing::ScopedTmpfs roomy(1 << 20);
  if (!roomy.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  {
    const auto ctx = seed_context(roomy.path());
    ASSERT_TRUE(import_seed(ctx, seed_.path(), signed_manifest(built_)));
    EXPECT_EQ(link_count(pack_path(roomy.path(), "a")), 1u);  // a copy, not a link
    EXPECT_EQ(load_packstat(roomy.path()).size(), 3u);
  }
  // Room for the small packs, not for c.
  vo::testing::ScopedTmpfs tight(24 * 1024);
  ASSERT_TRUE(tight.mounted());
  // 24576 bytes cannot hold c's 30000 in whatever order the workers run. While c is being copied
  // it may crowd out a or b, so only c's absence is checked.
  const auto ctx = seed_context(tight.path());
  auto status = import_seed(ctx, seed_.path(), signed_manifest(built_));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("disk: full (")) << status.error();
  EXPECT_EQ(status.failure().kind(), ErrorKind::kDiskFull);
  EXPECT_FALSE(fs::exists(pack_path(tight.path(), "c")));
  const PackStat stat = load_packstat(tight.path());  // saved in spite of the failure
  EXPECT_FALSE(stat.contains("c"));
  // Three from each import, as the captured events span both; a pack that fails still sends its
  // event.
  EXPECT_EQ(events().size(), 6u);
}

TEST_F(SeedImportTest, ShardCopyFailureEndsTheImportBeforeAnyPack) {
  // Without the index folder the first shard's copy fails, which ends the import at once, whereas
  // a seed shard of the wrong type or length is merely passed over.
  fs::remove_all(seed_ / "index");
  const auto ctx = seed_context(root_.path());
  auto status = import_seed(ctx, seed_.path(), signed_manifest(built_));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "shard " + built_.top.shards[0].id + ": No such file or directory (os error 2)");
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(pack_path(root_.path(), "a")));
}

}  // namespace
}  // namespace vo
