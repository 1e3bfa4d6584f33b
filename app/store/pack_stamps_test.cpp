#include "app/store/pack_stamps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "app/store/store_layout.h"
#include "base/text.h"
#include "tests/support/test_support.h"
#include "vopack/file_hash.h"

namespace vo {
namespace {

using vo::testing::read_file;
using vo::testing::TempDir;
using vo::testing::write_file;
using vopack::file_sha256;

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(PackStatTest, ParsesOnlyTheExactForm) {
  const u128 big = (u128{1} << 64) + 12345;  // a time after the year 2554
  auto one = parse_packstat(R"( { "a" : [ 1 , 2 ] } )");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at("a"), (PackStamp{{1, 2}, ""}));
  auto dup = parse_packstat(R"({"a":[1,2],"a":[3,4]})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->at("a"), (PackStamp{{3, 4}, ""}));
  EXPECT_TRUE(parse_packstat("{}"));

  for (const char* bad : {R"({"a":[1,-2]})", R"({"a":[1,2,3]})", R"({"a":[1.0,2]})",
                          R"({"a":[1,2]}x)", R"({"a":[01,2]})", R"({"a":[1]})", R"([])",
                          R"({"a":[18446744073709551616,2]})", R"({"a":["1",2]})", ""}) {
    EXPECT_FALSE(parse_packstat(bad)) << bad;
  }
  for (const char* bad : {R"({"a":[1,2]})", R"({"a":[1,2,""]})", R"({"a":[1,2,3]})",
                          R"({"a":[1,2,"x","y"]})", R"({"a":[1,2,"x"]} x)"}) {
    EXPECT_FALSE(parse_packdigests(bad)) << bad;
  }

  TempDir root;
  EXPECT_TRUE(load_packstat(root.path()).empty());
  PackStat stat{{"p\"q", {{5000, big}, kDigestA}}, {"b7", {{12, 0}, ""}}};
  {
    std::lock_guard hold(packstat_lock());
    save_packstat(root.path(), stat);
  }
  EXPECT_EQ(load_packstat(root.path()), stat);
  // state/packstat.json keeps the form every launcher reads; the digests lie beside it.
  EXPECT_EQ(read_file(root / "state/packstat.json"),
            R"({"b7":[12,0],"p\"q":[5000,18446744073709563961]})");
  EXPECT_EQ(read_file(root / "state/packdigests.json"),
            R"({"p\"q":[5000,18446744073709563961,")" + kDigestA + R"("]})");
  EXPECT_EQ(packstat_json({}), "{}");
  EXPECT_EQ(packstat_json({{"a1", {{5000, 987}, kDigestA}}}), R"({"a1":[5000,987]})");
  // The same stamps always give the same bytes: the names in sorted order.
  EXPECT_EQ(packstat_json({{"zz", {{1, 2}, ""}}, {"b", {{3, 4}, ""}}, {"a", {{5, 6}, ""}}}),
            R"({"a":[5,6],"b":[3,4],"zz":[1,2]})");
  write_file(root / "state/packstat.json", R"({"a":[1,2]}x)");
  EXPECT_TRUE(load_packstat(root.path()).empty());
}

// Older launchers read and write state/packstat.json alone; a digest is believed only while
// state/packdigests.json holds it for the very stamp state/packstat.json holds.
TEST(PackStatTest, ADigestCountsOnlyBesideTheStampItWasVerifiedWith) {
  const std::string stamps = R"({"a":[10,20],"b":[30,40]})";
  const std::string digests_a = R"({"a":[10,20,")" + kDigestA + R"("]})";
  const struct {
    const char* what;
    std::optional<std::string> packstat, packdigests;
    PackStat want;
  } cases[] = {
      {"both files agree", stamps, digests_a, {{"a", {{10, 20}, kDigestA}}, {"b", {{30, 40}, ""}}}},
      {"an older launcher's install: no digests",
       stamps,
       std::nullopt,
       {{"a", {{10, 20}, ""}}, {"b", {{30, 40}, ""}}}},
      {"an older launcher stamped the file again",
       R"({"a":[10,21]})",
       digests_a,
       {{"a", {{10, 21}, ""}}}},
      {"damaged digests",
       stamps,
       R"({"a":[10,20,")" + kDigestA + R"("])",
       {{"a", {{10, 20}, ""}}, {"b", {{30, 40}, ""}}}},
      {"a digest without its stamp", R"({"b":[30,40]})", digests_a, {{"b", {{30, 40}, ""}}}},
      {"digests without stamps", std::nullopt, digests_a, {}},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.packstat) write_file(root / "state/packstat.json", *c.packstat);
    if (c.packdigests) write_file(root / "state/packdigests.json", *c.packdigests);
    EXPECT_EQ(load_packstat(root.path()), c.want) << c.what;
  }
}

// A pack verified record by record is stamped with a records mark, which only a manifest that
// gives the pack the same name, size, digest and shard files takes, and which never passes for
// the whole file's digest.
TEST(PackStatTest, ARecordsMarkVouchesOnlyForTheManifestThatGivesIt) {
  TempDir root;
  write_file(root / "packs/p.vop", std::string(100, 'x'));
  vopack::Top top;
  top.packs["p"] = {100, kDigestA, ""};
  top.shards = {{std::string(32, '1'), 5}, {std::string(32, '2'), 7}};
  const std::string mark = records_mark(top, "p");
  PackStat stat{{"p", *records_stamp(root / "packs/p.vop", mark)}};
  {
    std::lock_guard hold(packstat_lock());
    save_packstat(root.path(), stat);
  }
  EXPECT_EQ(load_packstat(root.path()), stat);
  const std::string mtime = vo::format("{}", stat.at("p").file.mtime);
  EXPECT_EQ(read_file(root / "state/packstat.json"), R"({"p":[100,)" + mtime + "]}");
  EXPECT_EQ(read_file(root / "state/packdigests.json"),
            R"({"p":[100,)" + mtime + R"(,"records:)" + mark + R"("]})");
  EXPECT_FALSE(parse_packdigests(R"({"p":[1,2,"records:"]})"));  // a mark of nothing

  const struct {
    const char* what;
    std::function<void(vopack::Top&)> change;
    bool intact;
  } manifests[] = {
      {"the manifest it was verified against", [](vopack::Top&) {}, true},
      {"another release with the same pack and shards", [](vopack::Top& t) { t.seq = 9; }, true},
      {"another shard file", [](vopack::Top& t) { t.shards[1].id = std::string(32, '3'); }, false},
      {"the shards in another order", [](vopack::Top& t) { std::swap(t.shards[0], t.shards[1]); },
       false},
      {"another digest", [](vopack::Top& t) { t.packs["p"].sha256 = kDigestB; }, false},
      {"another size", [](vopack::Top& t) { t.packs["p"].size = 101; }, false},
      {"the pack under another name",
       [](vopack::Top& t) {
         t.packs["q"] = t.packs["p"];
         t.packs.erase("p");
       },
       false},
  };
  for (const auto& m : manifests) {
    vopack::Top other = top;
    m.change(other);
    EXPECT_EQ(pack_intact(root.path(), stat, "p", other), m.intact) << m.what;
  }
  // Not the whole file's digest, nor a stamp whose verification is unknown.
  EXPECT_FALSE(pack_intact(root.path(), stat, "p", top.packs.at("p")));
  EXPECT_FALSE(stamp_without_digest(root.path(), stat, "p", top.packs.at("p")));
  // A stamp with the digest is taken as before.
  const PackStat whole{{"p", *verified_stamp(root / "packs/p.vop", kDigestA)}};
  EXPECT_TRUE(pack_intact(root.path(), whole, "p", top));
}

TEST(FileStampTest, StampsHashesAndIntactPacks) {
  TempDir root;
  EXPECT_FALSE(file_stamp(root / "missing"));
  write_file(root / "empty", "");
  auto empty_hash = file_sha256(root / "empty");
  ASSERT_TRUE(empty_hash);
  EXPECT_EQ(*empty_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(file_sha256(root / "missing"));

  write_file(pack_path(root.path(), "base"), "0123456789");
  auto stamp = file_stamp(pack_path(root.path(), "base"));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 10u);
  const vopack::PackInfo info{10, kDigestA, ""};
  PackStat stat{{"base", {*stamp, kDigestA}}};
  EXPECT_TRUE(pack_intact(root.path(), stat, "base", info));
  EXPECT_FALSE(stamp_without_digest(root.path(), stat, "base", info));
  EXPECT_FALSE(pack_intact(root.path(), stat, "base", {11, kDigestA, ""}));  // the size differs
  // A manifest whose digest for the pack differs: other bytes of the same size are wanted.
  EXPECT_FALSE(pack_intact(root.path(), stat, "base", {10, kDigestB, ""}));
  EXPECT_FALSE(pack_intact(root.path(), {}, "base", info));
  EXPECT_FALSE(pack_intact(root.path(), stat, "other", info));
  // A stamp without its digest vouches for no manifest, though the file has not changed.
  const PackStat unknown{{"base", {*stamp, ""}}};
  EXPECT_FALSE(pack_intact(root.path(), unknown, "base", info));
  EXPECT_FALSE(pack_intact(root.path(), unknown, "base", {10, "", ""}));
  EXPECT_TRUE(stamp_without_digest(root.path(), unknown, "base", info));
  EXPECT_FALSE(stamp_without_digest(root.path(), unknown, "base", {11, kDigestA, ""}));
  EXPECT_EQ(verified_stamp(pack_path(root.path(), "base"), kDigestA),
            (PackStamp{*stamp, kDigestA}));
  EXPECT_FALSE(verified_stamp(root / "missing", kDigestA));

  // Touched after it was stamped: the time differs, the content does not.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pack_path(root.path(), "base").c_str(), times, 0), 0);
  EXPECT_FALSE(pack_intact(root.path(), stat, "base", info));
  EXPECT_FALSE(stamp_without_digest(root.path(), unknown, "base", info));
  EXPECT_EQ(file_stamp(pack_path(root.path(), "base"))->mtime, u128{12345} * 1'000'000'000u + 678);
}

}  // namespace
}  // namespace vo
