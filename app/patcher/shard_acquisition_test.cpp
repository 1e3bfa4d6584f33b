/*
 * Tests how ensure_shard_indexes fills the local index folder from files already present, a seed
 * folder or a fake server, and how load_catalog_taking then builds a catalog from shards kept in
 * memory. The fixture publishes a small release; each test calls ensure() and compares the count
 * written, the files on disk and the index requests the server saw. Within a test, state carries
 * over from call to call: files written earlier stay and the request count keeps growing, so the
 * order of calls matters.
 */
#include "app/patcher/shard_acquisition.h"

#include <gtest/gtest.h>

#include "app/patcher/patcher_testing.h"
#include "app/store/store.h"
#include "app/store/store_layout.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using vo::testing::options_from;
using vo::testing::TempDir;

class ShardAcquisitionTest : public vo::testing::PatcherTest {
 protected:
  void SetUp() override {
    vo::testing::ReleaseSpec spec;
    spec.packs = {{"a", ""}};
    vo::testing::ReleaseFile f;
    f.name = "x";
    f.content = "hello";
    f.pack = "a";
    // Two shards, the first with the single file and the second empty: a full fetch writes 2
    // files, while the catalog ends up with 1 record.
    spec.shards = {{f}, {}};
    publish(spec);
  }

  // The context and the shard list are taken afresh on each call, so a test can change options_ or
  // built_.top.shards between calls.
  Result<std::uint64_t> ensure(bool repair, bool offline,
                               vopack::DecodedShards* decoded = nullptr) {
    return ensure_shard_indexes(context(), built_.top.shards, repair, offline, decoded);
  }
  // Dereferences the result of index_path unchecked, so use it only for shards whose id index_path
  // accepts.
  fs::path local(size_t i) { return *index_path(root_.path(), built_.top.shards[i].id); }
  fs::path served(size_t i) { return release_ / "index" / (built_.top.shards[i].id + ".json.gz"); }
  size_t shard_requests() { return requests_for("/index/").size(); }
};

TEST_F(ShardAcquisitionTest, DownloadsMissingShardsAndKeepsPresentOnes) {
  auto written = ensure(false, false);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(vo::testing::read_file(local(0)), vo::testing::read_file(served(0)));
  // Both files are present by now, so nothing is written and the running total of requests stays
  // at 2.
  EXPECT_EQ(*ensure(false, false), 0u);
  EXPECT_EQ(shard_requests(), 2u);
}

TEST_F(ShardAcquisitionTest, ADamagedFileIsReplacedOnlyWhenRepairing) {
  ASSERT_TRUE(ensure(false, false));
  vo::testing::write_file(local(0), "damaged");
  // Without repair, presence alone is enough and the damaged bytes stay. With repair the file is
  // decoded, fails and is fetched again; the count is 1 because the other shard still decodes.
  EXPECT_EQ(*ensure(false, false), 0u);
  EXPECT_EQ(vo::testing::read_file(local(0)), "damaged");
  EXPECT_EQ(*ensure(true, false), 1u);
  EXPECT_EQ(vo::testing::read_file(local(0)), vo::testing::read_file(served(0)));
}

TEST_F(ShardAcquisitionTest, SeedCopiesServeOfflineAndBadOnesArePassedOver) {
  TempDir seed;
  vo::testing::write_file(seed / "manifest.json", built_.manifest);
  vo::testing::write_file(seed / "index" / served(0).filename().string(),
                          vo::testing::read_file(served(0)));
  vo::testing::write_file(seed / "index" / served(1).filename().string(), "not a shard");
  options_ = options_from({{"VO_CONTENT_DIR", seed.path().c_str()}});

  // Shards are handled in list order: shard 0 is copied from the seed, then shard 1 has no usable
  // source while offline and ends the run with an error.
  auto offline = ensure(false, true);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(),
            "offline: shard " + built_.top.shards[1].id + " is missing or damaged");
  EXPECT_TRUE(fs::exists(local(0)));  // written before the failure
  EXPECT_EQ(shard_requests(), 0u);

  auto online = ensure(false, false);  // the bad seed copy is downloaded instead
  ASSERT_TRUE(online) << online.error();
  // Shard 0 is still there from the failed run, so only shard 1 is written, and its download is
  // the first request of this test.
  EXPECT_EQ(*online, 1u);
  EXPECT_EQ(shard_requests(), 1u);
}

TEST_F(ShardAcquisitionTest, FailureTexts) {
  const std::string id = built_.top.shards[0].id;
  // Each failure below stops at shard 0 and leaves no file for it, so the next call finds the same
  // shard missing and meets the next cause.
  auto no_seed_offline = ensure(false, true);
  ASSERT_FALSE(no_seed_offline);
  EXPECT_EQ(no_seed_offline.error(), "offline: shard " + id + " is missing or damaged");

  server_->set_rule("/index/" + id + ".json.gz", R"({"status": 404, "count": 1})");
  auto missing = ensure(false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "shard " + id + ": HTTP 404 Not Found");

  server_->set_rule("/index/" + id + ".json.gz", R"({"flip": [20], "count": 1})");
  auto mismatch = ensure(false, false);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().starts_with("shard " + id + ": ")) << mismatch.error();
  EXPECT_FALSE(fs::exists(local(0)));

  stop_server();
  auto refused = ensure(false, false);
  ASSERT_FALSE(refused);
  // Only the start is compared, because the rest is the HTTP client's own text.
  EXPECT_TRUE(refused.error().starts_with("shard " + id + ": Failed to connect"))
      << refused.error();
}

TEST_F(ShardAcquisitionTest, IdsThatAreNoShardIdsNeverBecomePaths) {
  built_.top.shards = {{"../../escape", 1}};
  auto r = ensure(false, false);
  ASSERT_FALSE(r);
  // The bad id is reported like a failed check, and no request goes out for it.
  EXPECT_EQ(r.error(), "shard ../../escape: hash mismatch");
  EXPECT_EQ(shard_requests(), 0u);
}

// Every file decoded to check it (downloaded, from the seed, present while repairing) is kept for
// the catalog, which then reads none of them; files kept on presence alone are not decoded.
TEST_F(ShardAcquisitionTest, FilesDecodedToCheckThemAreKeptForTheCatalog) {
  // This set stays filled until the end of the test, where the catalog is built from it.
  vopack::DecodedShards downloaded(built_.top);
  auto written = ensure(false, false, &downloaded);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(downloaded.size(), 2u);
  EXPECT_EQ(shard_requests(), 2u);

  vopack::DecodedShards present(built_.top);
  EXPECT_EQ(*ensure(false, false, &present), 0u);
  EXPECT_EQ(present.size(), 0u);
  vopack::DecodedShards repaired(built_.top);
  EXPECT_EQ(*ensure(true, false, &repaired), 0u);
  EXPECT_EQ(repaired.size(), 2u);

  TempDir seed;
  vo::testing::write_file(seed / "manifest.json", built_.manifest);
  vo::testing::write_file(seed / "index" / served(1).filename().string(),
                          vo::testing::read_file(served(1)));
  options_ = options_from({{"VO_CONTENT_DIR", seed.path().c_str()}});
  vo::testing::write_file(local(1), "damaged");
  vopack::DecodedShards seeded(built_.top);
  // Shard 0 is present and decodes; shard 1 is damaged and is replaced from the seed without a
  // request. So 1 file is written but 2 are decoded and kept.
  EXPECT_EQ(*ensure(true, true, &seeded), 1u);
  EXPECT_EQ(seeded.size(), 2u);
  EXPECT_EQ(shard_requests(), 2u);

  const auto from_files = load_catalog(root_.path(), built_.top);
  ASSERT_TRUE(from_files) << from_files.error();
  // With the files gone, the records can only come from `downloaded`.
  for (const fs::path& file : {local(0), local(1)}) fs::remove(file);
  const auto from_decoded = load_catalog_taking(root_.path(), built_.top, downloaded);
  ASSERT_TRUE(from_decoded) << from_decoded.error();
  ASSERT_EQ(from_decoded->recs.size(), 1u);
  EXPECT_EQ(from_decoded->recs[0].name.view(), from_files->recs[0].name.view());
  EXPECT_EQ(from_decoded->recs[0].hash, from_files->recs[0].hash);
  // Building the catalog moves the shards out of the set, so it cannot serve a second build.
  EXPECT_EQ(downloaded.size(), 0u);
}

// Decoding into the catalog's keeping fails as shard_decode does, and nothing is written.
TEST_F(ShardAcquisitionTest, DecodingForTheCatalogFailsAsTheCheckAlone) {
  const std::string id = built_.top.shards[0].id;
  std::vector<std::string> errors;
  for (const bool keep : {false, true}) {
    // Set again in each round, so that both runs meet the same altered answer and their error
    // texts can be compared.
    server_->set_rule("/index/" + id + ".json.gz", R"({"flip": [20], "count": 1})");
    vopack::DecodedShards decoded(built_.top);
    auto got = ensure(false, false, keep ? &decoded : nullptr);
    ASSERT_FALSE(got);
    errors.push_back(got.error());
    EXPECT_EQ(decoded.size(), 0u);
    EXPECT_FALSE(fs::exists(local(0)));
  }
  EXPECT_EQ(errors[0], errors[1]);
}

}  // namespace
}  // namespace vo
