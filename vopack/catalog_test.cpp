#include "vopack/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "vopack/shard.h"

namespace vo::vopack::test {
// From shard_test.cpp.
std::string gzip(std::string_view text, int level);
std::string shard_id_of(std::string_view text);
}  // namespace vo::vopack::test

namespace vo::vopack {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHash = "00112233445566778899aabbccddeeff";

// One shard entry; the JSON texts must need no escapes.
struct E {
  std::string name;
  std::string pack = "p0";
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string hash = std::string(kHash);
  std::string kind = "f";
  std::string stamp = "";
  std::string alt_pack = "";
  std::uint64_t alt_offset = 0;
  std::uint64_t alt_size = 0;
  std::string alt_hash = "";
};

std::string shard_json(const std::vector<E>& entries) {
  std::string out = "[";
  for (const E& e : entries) {
    if (out.size() > 1) out += ",\n";
    out += vo::format(R"(["{}","{}",{},{},"{}","{}","{}","{}",{},{},"{}"])", e.name, e.pack,
                      e.offset, e.size, e.hash, e.kind, e.stamp, e.alt_pack, e.alt_offset,
                      e.alt_size, e.alt_hash);
  }
  return out + "]";
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vo_catalog_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    top_.packs = {{"p0", {0, "", "g0"}}, {"p1", {0, "", ""}}, {"p2", {0, "", "nowhere"}}};
    top_.groups = {"g0", "g1", "g0"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a shard file with `text` and lists it in the manifest.
  ShardRef add_shard_text(const std::string& text, std::uint32_t count = 0) {
    ShardRef ref{test::shard_id_of(text), count};
    std::ofstream(path_of(ref.id), std::ios::binary) << test::gzip(text, 6);
    top_.shards.push_back(ref);
    return ref;
  }
  ShardRef add_shard(const std::vector<E>& entries) {
    return add_shard_text(shard_json(entries), static_cast<std::uint32_t>(entries.size()));
  }

  fs::path path_of(std::string_view id) const { return dir_ / (std::string(id) + ".json.gz"); }

  Result<Catalog> load() {
    return Catalog::load(top_, [this](std::string_view id) {
      ++paths_asked_;
      return path_of(id);
    });
  }
  Catalog load_ok() {
    Result<Catalog> c = load();
    EXPECT_TRUE(c.ok()) << c.error();
    if (!c) return Catalog();
    return std::move(c).value();
  }

  fs::path dir_;
  Top top_;
  int paths_asked_ = 0;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> names_of(const Catalog& c) {
  std::vector<std::string> out;
  for (const Rec& r : c.recs) out.emplace_back(r.name.view());
  return out;
}

TEST(DirKey, IsThePathBeforeItsSecondSlash) {
  struct Case {
    std::string_view path, key;
  };
  for (const Case& c : std::vector<Case>{{"assets/maps2/forest/a.png", "assets/maps2"},
                                         {"assets/maps2/", "assets/maps2"},
                                         {"a/b", "a/b"},
                                         {"abc", "abc"},
                                         {"", ""},
                                         {"a//b", "a/"},
                                         {"/x/y", "/x"}}) {
    EXPECT_EQ(dir_key(c.path), c.key) << c.path;
  }
}

TEST_F(CatalogTest, BuildsPackTablesAndRecords) {
  add_shard({
      {.name = "x/one",
       .pack = "p2",
       .offset = 7,
       .size = 9,
       .hash = "00112233445566778899AABBCCDDEEFF",
       .kind = "",
       .stamp = "v1",
       .alt_pack = "p1",
       .alt_offset = 70,
       .alt_size = 90,
       .alt_hash = "ffeeddccbbaa99887766554433221100"},
      {.name = "x/two", .kind = "abc", .stamp = "v2"},
      {.name = "x/three", .pack = "p1", .stamp = "v1", .alt_hash = "not hex at all"},
      {.name = "x/zero"},
  });
  Catalog c = load_ok();
  EXPECT_EQ(c.pack_names, (std::vector<std::string>{"p0", "p1", "p2"}));
  // g0 stands first and again third: its later position counts; unknown and empty give none.
  EXPECT_EQ(c.pack_group, (std::vector<std::uint16_t>{2, kNoGroup, kNoGroup}));
  EXPECT_EQ(c.group_position("g0"), 2u);
  EXPECT_EQ(c.group_position("g1"), 1u);
  EXPECT_EQ(c.group_position("G1"), kNoGroup);
  EXPECT_EQ(c.group_position(""), kNoGroup);
  EXPECT_EQ(c.stamps, (std::vector<std::string>{"", "v1", "v2"}));
  EXPECT_EQ(names_of(c), (std::vector<std::string>{"x/one", "x/three", "x/two", "x/zero"}));

  const Rec* one = c.get("x/one");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->offset, 7u);
  EXPECT_EQ(one->size, 9u);
  EXPECT_EQ(hex_digits(one->hash), kHash);
  EXPECT_EQ(one->pack, 2u);
  EXPECT_EQ(one->stamp, 1u);
  EXPECT_EQ(one->kind, 'u');
  EXPECT_EQ(c.pack_name(*one), "p2");
  EXPECT_EQ(c.group_of(*one), kNoGroup);
  EXPECT_EQ(c.stamp(*one), "v1");

  ASSERT_NE(one->alt, nullptr);
  const Rec& alt = *one->alt;
  EXPECT_TRUE(alt.name.empty());
  EXPECT_EQ(alt.offset, 70u);
  EXPECT_EQ(alt.size, 90u);
  EXPECT_EQ(hex_digits(alt.hash), "ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(c.pack_name(alt), "p1");
  EXPECT_EQ(alt.stamp, 1u);
  EXPECT_EQ(alt.kind, 'u');
  EXPECT_EQ(alt.alt, nullptr);

  const Rec* two = c.get("x/two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->kind, 'a');
  EXPECT_EQ(two->stamp, 2u);
  EXPECT_EQ(c.group_of(*two), 2u);
  // An empty alternate pack means no fallback, whatever the other alternate fields hold.
  EXPECT_EQ(c.get("x/three")->alt, nullptr);
  EXPECT_EQ(c.get("x/three")->stamp, 1u);
  EXPECT_EQ(c.get("x/zero")->stamp, 0u);
}

TEST_F(CatalogTest, NoShardsGiveNoRecords) {
  Catalog c = load_ok();
  EXPECT_TRUE(c.recs.empty());
  EXPECT_EQ(c.get(""), nullptr);
  EXPECT_EQ(c.get("a"), nullptr);
  EXPECT_EQ(c.stamps, std::vector<std::string>{""});
}

// Records come out in byte order of their names; equal names keep shard order, and get finds
// the last of them.
TEST_F(CatalogTest, SortsStablyAndGetFindsTheLastOfEqualNames) {
  add_shard({{.name = "b", .offset = 1},
             {.name = "a", .offset = 2},
             {.name = "c", .offset = 3},
             {.name = "b", .offset = 4}});
  add_shard({{.name = "a", .offset = 5}, {.name = "d", .offset = 6}});
  Catalog c = load_ok();
  std::vector<std::uint64_t> offsets;
  for (const Rec& r : c.recs) offsets.push_back(r.offset);
  EXPECT_EQ(names_of(c), (std::vector<std::string>{"a", "a", "b", "b", "c", "d"}));
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{2, 5, 1, 4, 3, 6}));
  EXPECT_EQ(c.get("a")->offset, 5u);
  EXPECT_EQ(c.get("b")->offset, 4u);
  EXPECT_EQ(c.get("d")->offset, 6u);
}

// Equal names that arrive in order already need no sort; the later one must still win.
TEST_F(CatalogTest, EqualNamesInOrderStillGiveTheLater) {
  add_shard({{.name = "a", .offset = 1}, {.name = "b", .offset = 2}});
  add_shard({{.name = "b", .offset = 3}, {.name = "c", .offset = 4}});
  Catalog c = load_ok();
  EXPECT_EQ(names_of(c), (std::vector<std::string>{"a", "b", "b", "c"}));
  EXPECT_EQ(c.get("b")->offset, 3u);
}

TEST_F(CatalogTest, GetComparesUnsignedBytesShorterFirst) {
  const std::vector<std::string> names = {"\xc3\xa9", "ab", "a/b", "z", "a", "b", "", "a/"};
  std::vector<E> entries;
  for (const std::string& n : names) entries.push_back({.name = n});
  add_shard(entries);
  Catalog c = load_ok();
  EXPECT_EQ(names_of(c),
            (std::vector<std::string>{"", "a", "a/", "a/b", "ab", "b", "z", "\xc3\xa9"}));
  for (const std::string& n : names) {
    const Rec* r = c.get(n);
    ASSERT_NE(r, nullptr) << n;
    EXPECT_EQ(r->name.view(), n);
  }
  for (std::string_view missing : {"a/c", "aa", "c", "\xc3", "zz", "A", "\xff"}) {
    EXPECT_EQ(c.get(missing), nullptr) << missing;
  }
}

// Names fill several blocks of the name storage, and very long names get blocks of their own;
// every stamp is new, so the stamp index grows many times over.
TEST_F(CatalogTest, ManyAndLongNamesAndStampsKeepTheirBytes) {
  std::vector<E> entries;
  for (int i = 0; i < 30000; ++i) {
    std::string name = vo::format("assets/ui/icons/item_{}_abcdefghijklmnopqrstuvwxyz.png", i);
    if (i % 10000 == 5) name += std::string(300 << 10, static_cast<char>('a' + i % 26));
    entries.push_back(
        {.name = name, .offset = static_cast<std::uint64_t>(i), .stamp = vo::format("s{}", i)});
  }
  add_shard(entries);
  Catalog c = load_ok();
  ASSERT_EQ(c.recs.size(), entries.size());
  EXPECT_EQ(c.stamps.size(), entries.size() + 1);
  for (const E& e : entries) {
    const Rec* r = c.get(e.name);
    ASSERT_NE(r, nullptr) << e.offset;
    EXPECT_EQ(r->name.view(), e.name);
    EXPECT_EQ(r->offset, e.offset);
    EXPECT_EQ(c.stamp(*r), e.stamp);
  }
}

TEST_F(CatalogTest, ShardCountsChangeNothing) {
  const std::string text = shard_json({{.name = "b"}, {.name = "a"}, {.name = "c"}});
  auto summary = [](const Catalog& c) {
    std::string out;
    for (const Rec& r : c.recs) out += vo::format("{}@{};", r.name.view(), r.offset);
    return out;
  };
  std::string first;
  for (std::uint32_t count : {0u, 1u, 3u, 4294967295u}) {
    top_.shards.clear();
    add_shard_text(text, count);
    add_shard_text(text, count);
    const std::string got = summary(load_ok());
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << count;
  }
  EXPECT_EQ(first, "a@0;a@0;b@0;b@0;c@0;c@0;");
}

TEST_F(CatalogTest, EntryFailures) {
  struct Case {
    std::vector<E> entries;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{{.name = "ok"}, {.name = "f", .pack = "q"}}, "f: unknown pack q"},
           {{{.name = "f", .pack = ""}}, "f: unknown pack "},
           {{{.name = "f", .hash = std::string(kHash).substr(1)}}, "f: bad hash"},
           {{{.name = "f", .hash = std::string(kHash) + "0"}}, "f: bad hash"},
           {{{.name = "f", .hash = "0g112233445566778899aabbccddeeff"}}, "f: bad hash"},
           {{{.name = "f", .hash = ""}}, "f: bad hash"},
           // The pack is checked before the hash.
           {{{.name = "f", .pack = "q", .hash = "x"}}, "f: unknown pack q"},
           {{{.name = "f", .alt_pack = "q", .alt_hash = std::string(kHash)}}, "f: unknown pack q"},
           {{{.name = "f", .alt_pack = "p1", .alt_hash = "xyz"}}, "f: bad hash"},
           // The first failing entry is the one reported.
           {{{.name = "f", .hash = "x"}, {.name = "g", .pack = "q"}}, "f: bad hash"},
       }) {
    top_.shards.clear();
    add_shard(c.entries);
    Result<Catalog> got = load();
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(CatalogTest, EveryEntryFailsWithoutPacks) {
  top_.packs.clear();
  add_shard({{.name = "f"}});
  Result<Catalog> got = load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "f: unknown pack p0");
}

// A shard is read whole before its entries count: a malformed shard is refused as such even when
// an earlier entry already names an unknown pack.
TEST_F(CatalogTest, ShardDecodeFailureBeatsAnEarlierEntryFailure) {
  const std::string text = R"([["f","q",0,0,"","","","",0,0,""], 7])";
  const ShardRef ref = add_shard_text(text);
  Result<Catalog> got = load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "shard " + ref.id +
                             ": invalid type: integer `7`, expected tuple struct FileEntry at line "
                             "1 column 36");
}

TEST_F(CatalogTest, ShardFileFailures) {
  const ShardRef good = add_shard({{.name = "a"}});
  const std::string missing_id(32, 'e');
  top_.shards.push_back({missing_id, 1});
  Result<Catalog> got = load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "shard " + missing_id + ": No such file or directory (os error 2)");
  EXPECT_EQ(got.failure().os_code(), ENOENT);

  // A file whose content is not the one its id names.
  const ShardRef other = add_shard({{.name = "b"}});
  fs::copy_file(path_of(other.id), path_of(good.id), fs::copy_options::overwrite_existing);
  top_.shards = {good};
  got = load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "shard " + good.id + ": hash mismatch");
}

// An id that is not 32 lowercase hex digits never becomes a path: nothing is asked for or read.
TEST_F(CatalogTest, MalformedShardIdsAreNeverOpened) {
  const ShardRef good = add_shard({{.name = "a"}});
  fs::copy_file(path_of(good.id), dir_ / "x.json.gz");
  for (const std::string& id : {std::string("../") + good.id, upper(good.id), good.id.substr(0, 31),
                                std::string("x"), std::string()}) {
    top_.shards = {{good.id, 1}, {id, 1}};
    paths_asked_ = 0;
    Result<Catalog> got = load();
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_EQ(got.error(), "shard " + id + ": hash mismatch");
    EXPECT_EQ(paths_asked_, 1) << id;
  }
}

TEST_F(CatalogTest, GroupLimit) {
  top_.groups.assign(65535, "g");
  top_.groups.back() = "last";
  top_.packs = {{"p0", {0, "", "last"}}};
  Catalog c = load_ok();
  EXPECT_EQ(c.pack_group, std::vector<std::uint16_t>{65534});

  top_.groups.push_back("one too many");
  Result<Catalog> got = load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "manifest lists 65536 content groups; at most 65535 are supported");
}

TEST_F(CatalogTest, StampOfKindAComesFromDirs) {
  top_.dirs = {{"assets/maps2", "d1"}, {"solo", "d2"}, {"a/", "d3"}};
  add_shard({{.name = "assets/maps2/forest/a.png", .kind = "a", .stamp = "own"},
             {.name = "assets/maps3/x/b.png", .kind = "a", .stamp = "own"},
             {.name = "solo", .kind = "archive"},
             {.name = "a//b", .kind = "a"},
             {.name = "assets/maps2/forest/c.png", .kind = "f", .stamp = "own"}});
  Catalog c = load_ok();
  struct Case {
    std::string_view name, stamp;
  };
  for (const Case& k : std::vector<Case>{{"assets/maps2/forest/a.png", "d1"},
                                         {"assets/maps3/x/b.png", ""},
                                         {"solo", "d2"},
                                         {"a//b", "d3"},
                                         {"assets/maps2/forest/c.png", "own"}}) {
    ASSERT_NE(c.get(k.name), nullptr) << k.name;
    EXPECT_EQ(c.stamp(*c.get(k.name)), k.stamp) << k.name;
  }
}

}  // namespace
}  // namespace vo::vopack
