/*
 * Runs the opened store against real pack files: a small release is built in one temporary
 * directory, installed into another, and opened there. Pack flags are derived when the store
 * opens, so stamps and file times are set before open(); pack files are opened at their first
 * read, so the damage tests can change them after open(). What a read returns is compared with the
 * spec's plain content, which sample_spec gives identically on each call. The concurrent tests
 * count wrong results in atomics and check the totals after joining their threads.
 */
#include "app/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "app/store/pack_stamps.h"
#include "app/store/store_layout.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using vo::testing::make_file;
using vo::testing::pattern_bytes;

using vo::testing::ReleaseFile;
using vo::testing::ReleaseSpec;
using vo::testing::TempDir;

// A release with base content, two HD groups listed B before A, and a group without packs.
ReleaseSpec sample_spec() {
  ReleaseSpec spec;
  // The order of spec.groups below fixes the positions the tests pass as numbers: B is 0, A is 1,
  // Empty is 2. An empty group name marks base content.
  spec.packs = {{"base", ""}, {"a1", "A"}, {"a2", "A"}, {"b1", "B"}, {"orphan", "nosuchgroup"}};
  spec.groups = {"B", "A", "Empty"};
  // All files share one shard, so shards[0] lists them in this order and files[1] is big.bin.
  spec.shards = {{
      make_file("index.html", "<html>base</html>", "base"),
      make_file("big.bin", pattern_bytes(3 * 1024 * 1024 + 5, 1), "base"),
      make_file("maps/a.json", pattern_bytes(1000, 2), "a1"),
      make_file("maps/a2.json", pattern_bytes(70, 3), "a2"),
      make_file("maps/b.json", pattern_bytes(300, 4), "b1"),
  }};
  return spec;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manifest stays in built_.top, from which the tests take pack sizes and digests and
    // open() loads the catalog.
    built_ = vo::testing::build_release(sample_spec(), release_.path());
    vo::testing::install_release_files(release_.path(), root_.path());
  }

  // Records every pack's current stamp as verified against its manifest digest, or against
  // `other_digest` for the pack `other`.
  void stamp_all_packs(const std::string& other = "", const std::string& other_digest = "") {
    PackStat stat;
    for (const auto& [name, info] : built_.top.packs) {
      const std::string& sha256 = name == other ? other_digest : info.sha256;
      // The stamp is taken from the installed file as it is now, so a later change to the file's
      // time makes it stale.
      stat[name] = *verified_stamp(pack_path(root_.path(), name), sha256);
    }
    // The packstat lock is held for the write of the state file only, after all stamps have been
    // gathered.
    std::lock_guard hold(packstat_lock());
    save_packstat(root_.path(), stat);
  }

  // Each call loads the catalog again and gives an independent store, whose flags reflect the
  // stamps on disk at that moment.
  std::shared_ptr<Store> open() {
    auto catalog = load_catalog(root_.path(), built_.top);
    EXPECT_TRUE(catalog) << catalog.error();
    return open_store(root_.path(), std::move(catalog).value());
  }

  TempDir release_, root_;
  vo::testing::BuiltRelease built_;
};

TEST_F(StoreTest, WithoutStampsNoPackIsIntactAndOnlyEmptyGroupsAreReady) {
  // The pack files are installed whole, yet nothing vouches for them, and opening a store reads no
  // pack to find out.
  auto store = open();
  for (std::uint32_t i = 0; i < store->catalog().pack_names.size(); ++i)
    EXPECT_FALSE(store->pack_ok(i));
  EXPECT_FALSE(store->group_ready(0));  // B
  EXPECT_FALSE(store->group_ready(1));  // A
  EXPECT_TRUE(store->group_ready(2));   // Empty has no packs
  // Three groups hold positions 0 to 2, so 3 is the first position that must be refused rather
  // than looked up.
  EXPECT_FALSE(store->group_ready(3));  // past the groups
  EXPECT_FALSE(store->group_ready(0xFFFE));
  EXPECT_TRUE(store->group_ready(vopack::kNoGroup));
  EXPECT_EQ(store->ready_groups(), std::vector<std::string>{"Empty"});
}

TEST_F(StoreTest, StampedPacksAreIntactUntilTouched) {
  stamp_all_packs();
  // The access time is left alone and the modification time becomes 1000 seconds after the epoch.
  // The bytes of a2 stay correct, so it is the file's metadata alone that voids the stamp.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pack_path(root_.path(), "a2").c_str(), times, 0), 0);
  auto store = open();
  const auto& names = store->catalog().pack_names;
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(store->pack_ok(i), names[i] != "a2") << names[i];
  }
  EXPECT_TRUE(store->group_ready(0));
  // One stale pack is enough: a1 is still intact, but group A also needs a2.
  EXPECT_FALSE(store->group_ready(1));
  EXPECT_EQ(store->ready_groups(), (std::vector<std::string>{"B", "Empty"}));
}

// A pack stamped for another release's bytes (another digest) is not intact for this one, and a
// stamp whose digest is not known is not either.
TEST_F(StoreTest, AStampVouchesOnlyForTheDigestItWasVerifiedAgainst) {
  for (const std::string& digest : {std::string(64, '0'), std::string()}) {
    // The stamps are rewritten before each open because a store that is already open keeps the
    // flags it started with.
    stamp_all_packs("a1", digest);
    auto store = open();
    const auto& names = store->catalog().pack_names;
    for (std::uint32_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(store->pack_ok(i), names[i] != "a1") << names[i] << " " << digest;
    }
    EXPECT_FALSE(store->group_ready(1));  // A
  }
}

TEST_F(StoreTest, MissingGroupedPacksComeByGroupPositionThenName) {
  auto store = open();
  // "orphan" names no group of the manifest: it is base content, never missing.
  const std::vector<MissingPack> want = {
      {0, "b1", built_.top.packs.at("b1").size},
      {1, "a1", built_.top.packs.at("a1").size},
      {1, "a2", built_.top.packs.at("a2").size},
  };
  // Position goes before name: b1 comes first because B is at 0, although a1 sorts before it.
  EXPECT_EQ(store->missing_grouped_packs(), want);

  EXPECT_FALSE(store->mark_pack_ok("nosuchpack"));
  EXPECT_EQ(store->mark_pack_ok("a1"), std::optional<std::uint16_t>(1));
  store->refresh_groups();
  // The refresh ran, but a2 is still unflagged, so the group stays closed.
  EXPECT_FALSE(store->group_ready(1));
  EXPECT_EQ(store->mark_pack_ok("a2"), std::optional<std::uint16_t>(1));
  EXPECT_FALSE(store->group_ready(1));  // not until the groups are refreshed
  store->refresh_groups();
  EXPECT_TRUE(store->group_ready(1));
  EXPECT_EQ(store->ready_groups(), (std::vector<std::string>{"A", "Empty"}));
  EXPECT_EQ(store->missing_grouped_packs(), std::vector<MissingPack>{want[0]});
}

TEST_F(StoreTest, ReadsWholeRecordsAndRangesDeciphered) {
  // No stamps are written here: reading and verifying do not depend on the intact flags, which is
  // how a pack can be checked before it is flagged.
  auto store = open();
  const auto spec = sample_spec();
  const auto& files = spec.shards[0];
  for (const auto& f : files) {
    const vopack::Rec* rec = store->catalog().get(f.name);
    ASSERT_NE(rec, nullptr) << f.name;
    auto whole = store->read_file(*rec);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, f.content) << f.name;
    EXPECT_TRUE(store->verify_file(*rec)) << f.name;
  }
  const vopack::Rec& big = *store->catalog().get("big.bin");
  const std::string& big_content = files[1].content;
  // Ends are exclusive, so {63, 65} is two bytes and {big.size - 3, big.size} is the last three.
  // The fourth range starts 1 MiB into the record and is 4097 bytes long.
  const struct {
    std::uint64_t start, end;
  } ranges[] = {{10, 20}, {0, 1}, {63, 65}, {1 << 20, (1 << 20) + 4097}, {big.size - 3, big.size}};
  for (const auto& r : ranges) {
    auto part = store->read_file(big, ByteRange{r.start, r.end});
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(*part, big_content.substr(r.start, r.end - r.start)) << r.start;
  }
  auto empty = store->read_file(big, ByteRange{5, 5});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A start after its end is an error, unlike the empty range above; so is an end one byte past
  // the record.
  EXPECT_FALSE(store->read_file(big, ByteRange{5, 4}));
  EXPECT_FALSE(store->read_file(big, ByteRange{0, big.size + 1}));
}

TEST_F(StoreTest, DamagedAndMissingPacks) {
  // One flipped byte inside big.bin, far into the record.
  const auto base = pack_path(root_.path(), "base");
  std::string bytes = vo::testing::read_file(base);
  auto store = open();
  const vopack::Rec& big = *store->catalog().get("big.bin");
  // rec.offset counts from the start of the pack, so this is byte 2 MiB of big.bin, inside its 3
  // MiB and 5 bytes.
  bytes[big.offset + 2 * 1024 * 1024] ^= 1;
  vo::testing::write_file(base, bytes);
  EXPECT_FALSE(store->verify_file(big));
  // Hashes are kept per record, so damage in one leaves its neighbours in the same pack
  // verifiable.
  EXPECT_TRUE(store->verify_file(*store->catalog().get("index.html")));

  // A pack cut short before the record's end.
  const auto a1 = pack_path(root_.path(), "a1");
  const vopack::Rec& a = *store->catalog().get("maps/a.json");
  // The file now ends one byte before the record does, so a whole read gets everything but the
  // last byte and must fail rather than return a short string.
  std::filesystem::resize_file(a1, a.offset + a.size - 1);
  auto short_read = store->read_file(a);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), "failed to fill whole buffer");
  EXPECT_FALSE(store->verify_file(a));

  // A missing pack fails even for an empty range, and is tried again next time.
  const auto b1 = pack_path(root_.path(), "b1");
  const std::string b1_bytes = vo::testing::read_file(b1);
  std::filesystem::remove(b1);
  const vopack::Rec& b = *store->catalog().get("maps/b.json");
  // The range needs no bytes, but the pack is opened before that matters, so its absence still
  // shows.
  auto missing = store->read_file(b, ByteRange{0, 0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  vo::testing::write_file(b1, b1_bytes);
  // The same store succeeds now because a failed open leaves the pack's slot empty.
  EXPECT_TRUE(store->read_file(b, ByteRange{0, 0}));
}

// A record whose offset and size come from the shard index: offsets near 2^64 must not wrap
// around to other bytes of the pack, and nothing past the cipher's 2^38 bytes is read.
TEST_F(StoreTest, RecordsPastTheLargestPackAreRefusedBeforeAnyRead) {
  auto store = open();
  const vopack::Rec& index = *store->catalog().get("index.html");
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 38;
  // 18446744073709551608 is 2^64 - 8. Adding range start 8 would wrap to 0 and adding end 16 to 8,
  // so unchecked sums would read the pack's first eight bytes. At kLimit - 10, 11 bytes end one
  // past the limit and 10 end exactly on it. An empty range is refused too when it starts beyond
  // the limit.
  const struct {
    std::uint64_t offset, size;
    ByteRange range;
    const char* want;  // the failure's text
  } cases[] = {
      {18446744073709551608u,
       16,
       {8, 16},
       "bytes 8 to 16 of a record at pack offset 18446744073709551608 lie past the largest pack "
       "(274877906944 bytes)"},
      {18446744073709551608u,
       16,
       {0, 16},
       "bytes 0 to 16 of a record at pack offset 18446744073709551608 lie past the largest pack "
       "(274877906944 bytes)"},
      {kLimit - 10,
       11,
       {0, 11},
       "bytes 0 to 11 of a record at pack offset 274877906934 lie past the largest pack "
       "(274877906944 bytes)"},
      {kLimit + 1,
       0,
       {0, 0},
       "bytes 0 to 0 of a record at pack offset 274877906945 lie past the largest pack "
       "(274877906944 bytes)"},
      // Up to the limit itself the record is read, and this pack simply ends first.
      {kLimit - 10, 10, {0, 10}, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    vopack::Rec rec;
    rec.offset = c.offset;
    rec.size = c.size;
    // A real pack and hash are borrowed, so the offset and size are what make the record
    // unreadable.
    rec.pack = index.pack;
    rec.hash = index.hash;
    auto got = store->read_file(rec, c.range);
    ASSERT_FALSE(got) << c.offset << ": read " << got->size() << " bytes";
    EXPECT_EQ(got.error(), c.want);
    // verify_file covers the whole record whatever c.range says, and reports each of these
    // failures as false.
    EXPECT_FALSE(store->verify_file(rec)) << c.offset;
  }
}

TEST_F(StoreTest, ConcurrentReadsFlagsAndRefreshes) {
  auto store = open();
  const auto files = sample_spec().shards[0];
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop.load()) {
        const auto& f = files[rng() % files.size()];
        const vopack::Rec& rec = *store->catalog().get(f.name);
        // The modulus is size + 1, so an offset can equal the size; empty ranges and ranges up to
        // the record's end both occur.
        const std::uint64_t a = rng() % (rec.size + 1), b = rng() % (rec.size + 1);
        const auto range = ByteRange{std::min(a, b), std::max(a, b)};
        auto got = store->read_file(rec, range);
        if (!got || *got != f.content.substr(range.start, range.end - range.start)) ++mismatches;
        (void)store->group_ready(static_cast<std::uint16_t>(rng() % 4));
        (void)store->ready_groups();
        ++reads;
      }
    });
  }
  std::atomic<int> rounds{0};
  // Flags only go from 0 to 1, so the first round changes them and later rounds keep the locks
  // contended while readers query the groups.
  std::thread marker([&] {
    while (!stop.load()) {
      for (const char* name : {"a1", "a2", "b1"}) {
        store->mark_pack_ok(name);
        store->refresh_groups();
        (void)store->missing_grouped_packs();
      }
      ++rounds;
      std::this_thread::yield();
    }
  });
  // Two seconds of it, and however loaded the machine, enough reads and rounds side by side.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // This must not return early on failure: the threads have to be stopped and joined below, since
  // destroying a joinable std::thread ends the program.
  EXPECT_TRUE(vo::testing::eventually([&] { return reads.load() > 100 && rounds.load() > 100; }));
  stop = true;
  for (auto& r : readers) r.join();
  marker.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(reads.load(), 100);
  // At least one full marker round has run, so all three grouped packs are flagged and refreshed.
  EXPECT_EQ(store->ready_groups(), (std::vector<std::string>{"B", "A", "Empty"}));
}

// Many threads reach many packs for the first time at once: each pack is opened once while others
// already read through it, and every thread gets every byte right.
TEST(StoreConcurrentTest, FirstReadsOfManyPacksOnManyThreadsGetEveryByte) {
  constexpr int kPacks = 24, kFilesPerPack = 3, kThreads = 12;
  ReleaseSpec spec;
  spec.shards.emplace_back();
  for (int p = 0; p < kPacks; ++p) {
    const std::string pack = "p" + std::to_string(p);
    spec.packs.push_back({pack, ""});
    for (int f = 0; f < kFilesPerPack; ++f) {
      // The seed p * kFilesPerPack + f differs for each of the 72 files, so bytes taken from a
      // wrong pack or file would show as a mismatch.
      spec.shards[0].push_back(make_file(pack + "/f" + std::to_string(f),
                                         pattern_bytes(100 + 997 * f, p * kFilesPerPack + f),
                                         pack));
    }
  }
  TempDir release, root;
  const auto built = vo::testing::build_release(spec, release.path());
  vo::testing::install_release_files(release.path(), root.path());
  for (int round = 0; round < 5; ++round) {  // a fresh store each round: every open is a first
    auto catalog = load_catalog(root.path(), built.top);
    ASSERT_TRUE(catalog) << catalog.error();
    const std::shared_ptr<Store> store = open_store(root.path(), std::move(catalog).value());
    // A start gate: each thread counts down once its list is shuffled and spins until the count is
    // 0, so the first opens collide.
    std::atomic<int> waiting{kThreads}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
      readers.emplace_back([&, t] {
        std::vector<ReleaseFile> files = spec.shards[0];
        // Each thread shuffles its own copy, with a seed unique to the round and thread: round 1,
        // thread 0 uses 12.
        std::shuffle(files.begin(), files.end(), std::mt19937(round * kThreads + t));
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        for (const ReleaseFile& f : files) {
          const vopack::Rec& rec = *store->catalog().get(f.name);
          auto got = store->read_file(rec);
          // The verification runs only after the content matched, so a file adds at most one to
          // the count.
          if (!got || *got != f.content || !store->verify_file(rec)) ++wrong;
        }
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace vo
