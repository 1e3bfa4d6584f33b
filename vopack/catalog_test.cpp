#include "vopack/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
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

// A shard large enough to be read in stretches, some of them while its text is still being
// checked against its id: whatever its text holds, a text that is not the one its id names fails
// as a mismatch, alone or beside a shard that reads well.
TEST_F(CatalogTest, ALargeShardWhoseTextIsNotItsIdFailsAsAMismatch) {
  std::vector<E> entries;
  for (std::uint64_t i = 0; i < 30000; ++i) {
    entries.push_back({.name = vo::format("assets/{}/f{}", i % 9, i), .offset = i});
  }
  const std::string text = shard_json(entries);
  ASSERT_GT(text.size(), std::size_t{2} << 20);  // read in stretches
  std::vector<E> unknown_pack = entries;
  unknown_pack[15000].pack = "q";
  std::string malformed = text;
  malformed.insert(malformed.size() - 1, ", 7");
  struct Case {
    const char* what;
    std::string written;  // what the file holds instead of `text`
  };
  for (const bool beside_another : {false, true}) {
    for (const Case& c :
         std::vector<Case>{{"entries that read well", text + " "},
                           {"an entry of an unknown pack", shard_json(unknown_pack)},
                           {"a malformed document", malformed}}) {
      SCOPED_TRACE(
          vo::format("{}{}", c.what, beside_another ? ", after a shard that reads well" : ""));
      top_.shards.clear();
      if (beside_another) add_shard({{.name = "a"}});
      const ShardRef named = add_shard_text(text, static_cast<std::uint32_t>(entries.size()));
      std::ofstream(path_of(named.id), std::ios::binary | std::ios::trunc)
          << test::gzip(c.written, 6);
      for (int round = 0; round < 3; ++round) {
        Result<Catalog> got = load();
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), "shard " + named.id + ": hash mismatch");
      }
    }
  }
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

// What a load of one entry after another gives, computed apart: every entry in shard order,
// stably sorted by name, stamps numbered by first use in shard order.
struct Expected {
  std::vector<std::string> names;
  std::vector<std::uint64_t> offsets;
  std::vector<std::string> stamps;       // catalog-wide stamp texts, "" first
  std::vector<std::uint32_t> rec_stamp;  // per record
  std::vector<bool> has_alt;
};

Expected one_pass(const std::vector<std::vector<E>>& shards) {
  Expected x;
  x.stamps = {""};
  std::vector<std::pair<const E*, std::uint32_t>> all;
  for (const auto& shard : shards) {
    for (const E& e : shard) {
      auto it = std::find(x.stamps.begin(), x.stamps.end(), e.stamp);
      if (it == x.stamps.end()) it = x.stamps.insert(x.stamps.end(), e.stamp);
      all.emplace_back(&e, static_cast<std::uint32_t>(it - x.stamps.begin()));
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first->name < b.first->name; });
  for (const auto& [e, stamp] : all) {
    x.names.push_back(e->name);
    x.offsets.push_back(e->offset);
    x.rec_stamp.push_back(stamp);
    x.has_alt.push_back(!e->alt_pack.empty());
  }
  return x;
}

void expect_catalog(const Catalog& c, const Expected& x) {
  ASSERT_EQ(c.recs.size(), x.names.size());
  EXPECT_EQ(c.stamps, x.stamps);
  for (std::size_t i = 0; i < c.recs.size(); ++i) {
    const Rec& r = c.recs[i];
    ASSERT_EQ(r.name.view(), x.names[i]) << i;
    ASSERT_EQ(r.offset, x.offsets[i]) << x.names[i];
    ASSERT_EQ(r.stamp, x.rec_stamp[i]) << x.names[i];
    ASSERT_EQ(r.alt != nullptr, x.has_alt[i]) << x.names[i];
    if (r.alt) {
      EXPECT_EQ(r.alt->stamp, r.stamp);
      EXPECT_EQ(r.alt->offset, r.offset + 1);
      EXPECT_EQ(c.pack_name(*r.alt), "p1");
    }
  }
  // Of equal names, get finds the one that came last in shard order.
  for (std::size_t i = 0; i < x.names.size(); ++i) {
    if (i + 1 < x.names.size() && x.names[i + 1] == x.names[i]) continue;
    const Rec* r = c.get(x.names[i]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, &c.recs[i]);
  }
}

// get over catalogs whose names stress the search: empty names, equal names within a shard and
// across the boundary of two shards (in order and not), names that share hundreds of bytes, and
// texts before, between and after all names. The record found is the last of its name in shard
// order, as the plain search over the sorted records finds it.
TEST_F(CatalogTest, GetFindsTheLastOfEachNameWhateverTheNames) {
  const std::string p(300, 'p');
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> shards;
  };
  const std::vector<Case> cases = {
      {"one empty name", {{""}}},
      {"equal names only", {{"a", "a"}, {"a"}}},
      {"equal names across a boundary, in order", {{"a", "m"}, {"m", "m", "z"}, {"z"}}},
      {"empty names in two shards", {{"", "b", ""}, {"a", ""}}},
      {"long shared prefixes",
       {{"a", p + "a", p + "b", p + "b" + p, p + "b" + p + "c"}, {p + "c", p + "c", "q"}}},
      {"long prefixes out of order", {{p + "z", p, "a" + p}, {p + "a", "", p}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    top_.shards.clear();
    std::vector<std::vector<E>> shards;
    std::uint64_t offset = 0;
    for (const auto& names : c.shards) {
      shards.emplace_back();
      for (const std::string& n : names) shards.back().push_back({.name = n, .offset = offset++});
      add_shard(shards.back());
    }
    const Expected x = one_pass(shards);
    Catalog cat = load_ok();
    expect_catalog(cat, x);
    std::vector<std::string> texts = {"", std::string(1, '\0'), "0", "\xff\xff", p + p + p};
    for (const std::string& n : x.names) {
      for (const std::string& t : {n, n + '\0', n + "a", n.substr(0, n.size() / 2)}) {
        texts.push_back(t);
      }
      if (!n.empty()) texts.push_back(n.substr(0, n.size() - 1) + '~');
    }
    for (const std::string& t : texts) {
      const auto last = std::find(x.names.rbegin(), x.names.rend(), t);
      const Rec* want = last == x.names.rend() ? nullptr : &cat.recs[x.names.rend() - last - 1];
      EXPECT_EQ(cat.get(t), want) << t.size() << " bytes: " << t.substr(0, 40);
    }
  }
}

// The shard text a load holds at once: room for a shard on every thread, never less than one
// shard may hold alone, and a bound that does not grow with the cores.
TEST(TextInFlight, AShardForEveryThreadWithinABound) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::size_t threads, bytes;
  };
  for (const Case& c : std::vector<Case>{{0, kMaxShardText},
                                         {1, kMaxShardText},
                                         {4, kMaxShardText},
                                         {5, 320 * kMiB},
                                         {8, 512 * kMiB},
                                         {15, 960 * kMiB},
                                         {16, 1024 * kMiB},
                                         {256, 1024 * kMiB}}) {
    EXPECT_EQ(text_in_flight(c.threads), c.bytes) << c.threads;
  }
}

// Shards of random names (many repeated, within a shard and across shards), stamps and
// fallbacks: in random order they go through the merge of sorted runs in many pieces, in name
// order across the shards through the concatenation; with record counts in the manifest that are
// right, too high, too low or missing (they only size reservations). Each gives what one pass
// gives.
TEST_F(CatalogTest, ConcurrentLoadGivesWhatOnePassGives) {
  enum class Counts { kRight, kWrong, kZero };
  for (const auto& [in_order, counts] :
       std::vector<std::pair<bool, Counts>>{{false, Counts::kRight},
                                            {true, Counts::kRight},
                                            {true, Counts::kWrong},
                                            {false, Counts::kWrong},
                                            {true, Counts::kZero}}) {
    std::mt19937 gen(in_order ? 7 : 11);
    std::vector<E> entries;
    for (std::uint64_t i = 0; i < 120000; ++i) {
      const unsigned n = static_cast<unsigned>(gen() % 40000);
      entries.push_back({.name = vo::format("assets/{}/f{}", n % 7, n),
                         .offset = i * 2,
                         .stamp = gen() % 5 == 0 ? "" : vo::format("s{}", gen() % 300),
                         .alt_pack = gen() % 4 == 0 ? "p1" : "",
                         .alt_offset = i * 2 + 1,
                         .alt_hash = std::string(kHash)});
    }
    if (in_order) {
      std::stable_sort(entries.begin(), entries.end(),
                       [](const E& a, const E& b) { return a.name < b.name; });
    }
    std::vector<std::vector<E>> shards(13);
    std::size_t at = 0;
    for (std::size_t s = 0; s < shards.size(); ++s) {
      // Uneven shards, one of them empty.
      const std::size_t size = s == 5 ? 0 : (entries.size() - at) / (shards.size() - s) + s * 37;
      for (std::size_t j = 0; j < size && at < entries.size(); ++j)
        shards[s].push_back(entries[at++]);
    }
    while (at < entries.size()) shards.back().push_back(entries[at++]);
    top_.shards.clear();
    for (std::size_t i = 0; i < shards.size(); ++i) {
      const auto size = static_cast<std::uint32_t>(shards[i].size());
      const std::uint32_t count = counts == Counts::kRight  ? size
                                  : counts == Counts::kZero ? 0
                                  : i % 3 == 0              ? size + 1 + i
                                  : i % 3 == 1              ? size / 2
                                                            : size;
      add_shard_text(shard_json(shards[i]), count);
    }
    SCOPED_TRACE(
        vo::format("{} counts {}", in_order ? "in order" : "shuffled", static_cast<int>(counts)));
    expect_catalog(load_ok(), one_pass(shards));
  }
}

// Several shards fail, each in its own way; the one reported is the earliest in manifest order,
// however long its own decoding takes.
TEST_F(CatalogTest, ConcurrentLoadReportsTheEarliestFailingShard) {
  std::vector<E> big;
  for (int i = 0; i < 50000; ++i) big.push_back({.name = vo::format("big/{}", i)});
  big.push_back({.name = "big/last", .pack = "nowhere"});
  const ShardRef good = add_shard({{.name = "a"}});
  const ShardRef slow = add_shard(big);  // fails at its very last entry
  const ShardRef malformed = add_shard_text(R"([["x","p0",0,0,"","","","",0,0,""], 7])");
  const std::string missing(32, 'e');
  top_.shards.push_back({missing, 1});
  const ShardRef bad_hash = add_shard({{.name = "h", .hash = "zz"}});
  const std::vector<ShardRef> all = top_.shards;

  struct Case {
    std::vector<ShardRef> shards;
    std::string error;
  };
  const std::string json_error =
      "shard " + malformed.id +
      ": invalid type: integer `7`, expected tuple struct FileEntry at line 1 column 37";
  const std::string missing_error = "shard " + missing + ": No such file or directory (os error 2)";
  for (const Case& c : std::vector<Case>{
           {all, "big/last: unknown pack nowhere"},
           {{good, malformed, slow, bad_hash}, json_error},
           {{good, {missing, 1}, malformed, slow}, missing_error},
           {{bad_hash, slow, malformed}, "h: bad hash"},
           {{slow, {"NOT-AN-ID", 1}}, "big/last: unknown pack nowhere"},
           {{good, {"NOT-AN-ID", 1}, slow}, "shard NOT-AN-ID: hash mismatch"},
       }) {
    top_.shards = c.shards;
    for (int round = 0; round < 5; ++round) {
      Result<Catalog> got = load();
      ASSERT_FALSE(got.ok()) << c.error;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// A shard text of several MB is read in stretches by several threads at once, cut where an entry
// seems to end: whatever the text holds (names that look like the end of an entry, entries of a
// less common form, faults in a late stretch, a fault of the document after a bad entry), the
// load gives the records and the failure text that reading it in one pass gives.
TEST_F(CatalogTest, LargeShardsGiveWhatOnePassGives) {
  std::mt19937 gen(5);
  std::vector<E> base;
  for (std::uint64_t i = 0; i < 30000; ++i) {
    const unsigned n = static_cast<unsigned>(gen() % 20000);
    // Names that end like an entry and its next one's opening bracket, at the cut's very bytes.
    std::string name = n % 97 == 0   ? vo::format("odd/{}],[", n)
                       : n % 89 == 0 ? vo::format("odd/{}] , [ ", n)
                                     : vo::format("assets/{}/f{}", n % 9, n);
    base.push_back({.name = std::move(name),
                    .offset = i * 2,
                    .stamp = gen() % 3 == 0 ? "" : vo::format("s{}", gen() % 50),
                    .alt_pack = gen() % 5 == 0 ? "p1" : "",
                    .alt_offset = i * 2 + 1,
                    .alt_hash = std::string(kHash)});
  }
  // Entries of plain names to put faults and rare forms in.
  const auto plain_from = [&](std::size_t k) {
    while (!base[k].name.starts_with("assets/")) ++k;
    return k;
  };
  const std::size_t middle = plain_from(base.size() / 2), late = plain_from(base.size() * 7 / 8);
  // Rewrites the text of entry `e` (found by its offset) with `edit`.
  const auto edit_entry = [](std::string& text, const E& e,
                             const std::function<std::string(std::string)>& edit) {
    const std::size_t at = text.find(vo::format("\",{},", e.offset));
    const std::size_t begin = text.rfind("\n[", at) + 1, end = text.find(']', at);
    text.replace(begin, end + 1 - begin, edit(text.substr(begin, end + 1 - begin)));
  };
  const auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<E>&)> entries;
    std::function<void(std::string&, const std::vector<E>&)> text;
    std::string error;  // "" when one pass gives the document's own failure, or none
  };
  using Entries = std::vector<E>;
  const auto as_they_are = [](Entries&) {};
  const auto as_written = [](std::string&, const Entries&) {};
  const auto sorted = [](Entries& es) {
    std::stable_sort(es.begin(), es.end(), [](const E& a, const E& b) { return a.name < b.name; });
  };
  const auto spaced = [&](std::string& t, const Entries& es) {
    edit_entry(t, es[middle], [&](std::string s) { return replace_all(s, ",", " ,\t"); });
  };
  const auto escaped = [&](std::string& t, const Entries& es) {
    edit_entry(t, es[late], [&](std::string s) { return replace_all(s, "/", "\\/"); });
  };
  const auto bytes_after = [](std::string& t, const Entries&) { t += " x"; };
  const auto number_last = [](std::string& t, const Entries&) { t.insert(t.size() - 1, ", 7"); };
  const auto bad_pack = [&](Entries& es) { es[middle].pack = "q"; };
  const auto bad_hash_late = [&](Entries& es) { es[late].hash = "zz"; };
  const auto both_bad = [&](Entries& es) {
    bad_pack(es);
    bad_hash_late(es);
  };
  for (const Case& c : std::vector<Case>{
           {"as written", as_they_are, as_written, ""},
           {"in name order", sorted, as_written, ""},
           {"whitespace in an entry", as_they_are, spaced, ""},
           {"an escape in a name", as_they_are, escaped, ""},
           {"bytes after the list", as_they_are, bytes_after, ""},
           {"a number after the last entry", as_they_are, number_last, ""},
           {"a bad entry, then a malformed document", bad_pack, number_last, ""},
           {"two bad entries", both_bad, as_written, base[middle].name + ": unknown pack q"},
           {"a bad hash late", bad_hash_late, as_written, base[late].name + ": bad hash"},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<E> entries = base;
    c.entries(entries);
    std::string text = shard_json(entries);
    c.text(text, entries);
    // Large enough for the load to cut it into stretches.
    ASSERT_GT(text.size(), std::size_t{2} << 20);
    top_.shards.clear();
    const ShardRef ref = add_shard_text(text, static_cast<std::uint32_t>(entries.size()));
    const Result<std::vector<FileEntry>> reference = shard_decode(ref.id, test::gzip(text, 6));
    for (int round = 0; round < 3; ++round) {
      Result<Catalog> got = load();
      if (!reference.ok()) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), reference.error());
      } else if (!c.error.empty()) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.error);
      } else {
        ASSERT_TRUE(got.ok()) << got.error();
        expect_catalog(*got, one_pass({entries}));
      }
    }
  }
}

// The path function runs on the calling thread, once for each shard to read, and never for a
// shard after a malformed id.
TEST_F(CatalogTest, ConcurrentLoadAsksForPathsOnTheCallingThreadInOrder) {
  std::vector<std::string> asked;
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  for (int i = 0; i < 6; ++i) add_shard({{.name = vo::format("f{}", i)}});
  top_.shards.insert(top_.shards.begin() + 4, {"bad", 1});
  Result<Catalog> got = Catalog::load(top_, [&](std::string_view id) {
    elsewhere |= std::this_thread::get_id() != caller;
    asked.emplace_back(id);
    return path_of(id);
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "shard bad: hash mismatch");
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(asked, (std::vector<std::string>{top_.shards[0].id, top_.shards[1].id,
                                             top_.shards[2].id, top_.shards[3].id}));
}

// Shards decoded ahead are taken instead of their files: the load reads none of them, and gives
// what it gives from the files.
TEST_F(CatalogTest, DecodedShardsAreTakenInsteadOfTheFiles) {
  const std::vector<std::vector<E>> shards = {
      {{.name = "b", .offset = 1, .stamp = "v2"}, {.name = "a", .offset = 2, .stamp = "v1"}},
      {{.name = "a",
        .offset = 3,
        .stamp = "v1",
        .alt_pack = "p1",
        .alt_offset = 4,
        .alt_hash = std::string(kHash)}},
      {{.name = "c", .offset = 5, .stamp = "v3"}}};
  for (const auto& shard : shards) add_shard(shard);
  const Catalog from_files = load_ok();

  DecodedShards decoded(top_);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string bytes = [&] {
      std::ifstream in(path_of(top_.shards[i].id), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    ASSERT_TRUE(decoded.decode(top_.shards[i].id, bytes));
    fs::remove(path_of(top_.shards[i].id));
  }
  EXPECT_EQ(decoded.size(), 2u);
  paths_asked_ = 0;
  Result<Catalog> got = Catalog::load(
      top_,
      [this](std::string_view id) {
        ++paths_asked_;
        return path_of(id);
      },
      &decoded);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(paths_asked_, 1);     // only the third shard is read
  EXPECT_EQ(decoded.size(), 0u);  // taken
  EXPECT_EQ(names_of(*got), names_of(from_files));
  EXPECT_EQ(got->stamps, from_files.stamps);
  expect_catalog(*got, one_pass(shards));

  // Taken once: the next load reads the files, which are gone.
  got = Catalog::load(
      top_, [this](std::string_view id) { return path_of(id); }, &decoded);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "shard " + top_.shards[0].id + ": No such file or directory (os error 2)");
}

// A manifest with other packs ignores what was decoded against the first one.
TEST_F(CatalogTest, DecodedShardsOfOtherPacksAreNotTaken) {
  const ShardRef ref = add_shard({{.name = "a", .pack = "p1"}});
  DecodedShards decoded(top_);
  ASSERT_TRUE(decoded.decode(ref.id, test::gzip(shard_json({{.name = "a", .pack = "p1"}}), 1)));
  top_.packs.erase("p0");
  Result<Catalog> got = Catalog::load(
      top_, [this](std::string_view id) { return path_of(id); }, &decoded);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->pack_name(got->recs.at(0)), "p1");
  EXPECT_EQ(got->recs.at(0).pack, 0u);
  EXPECT_EQ(decoded.size(), 1u);
}

// Decoding ahead fails as shard_decode does, with its texts; the entries' own faults are the
// load's, reported where that shard stands.
TEST_F(CatalogTest, DecodedShardsFailAsShardDecodeAndLeaveEntryFaultsToTheLoad) {
  const std::string good_text = shard_json({{.name = "g"}});
  const std::string bad_entry_text = shard_json({{.name = "e", .pack = "q"}});
  const std::string malformed_text = R"([["x","p0",0,0,"","","","",0,0,""], 7])";
  DecodedShards decoded(top_);
  for (const std::string& bytes :
       {std::string("not gzip"), test::gzip(good_text + " ", 6), test::gzip(malformed_text, 6)}) {
    const std::string id =
        bytes == "not gzip" ? test::shard_id_of(good_text) : test::shard_id_of(malformed_text);
    Status ahead = decoded.decode(id, bytes);
    Result<std::vector<FileEntry>> reference = shard_decode(id, bytes);
    ASSERT_FALSE(ahead.ok());
    ASSERT_FALSE(reference.ok());
    EXPECT_EQ(ahead.error(), reference.error());
    EXPECT_EQ(ahead.failure().kind(), reference.failure().kind());
  }
  EXPECT_EQ(decoded.size(), 0u);

  const ShardRef good = add_shard_text(good_text);
  const ShardRef bad = add_shard_text(bad_entry_text);
  ASSERT_TRUE(decoded.decode(bad.id, test::gzip(bad_entry_text, 6)));
  fs::remove(path_of(bad.id));
  const std::string missing(32, 'd');
  top_.shards = {good, bad, {missing, 1}};
  Result<Catalog> got = Catalog::load(
      top_, [this](std::string_view id) { return path_of(id); }, &decoded);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "e: unknown pack q");
}

}  // namespace
}  // namespace vo::vopack
