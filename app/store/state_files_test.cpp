/*
 * Exercises the state files against real temporary directories: the signed manifest, current.bin,
 * the two stamp files, the group list, and the paths and stamps of packs. manifest_text and
 * current_bin build inputs by hand, so damaged or foreign forms can be fed to the loaders without
 * going through save_current. Where a check behind the signature is the subject, the input is
 * signed with the test key first, since verification comes before parsing. Each test that touches
 * the disk works in its own TempDir, so the tests share nothing but the constant digests.
 */
#include "app/store/state_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "base/text.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using vo::testing::read_file;
using vo::testing::sign_with_manifest_key;
using vo::testing::TempDir;
using vo::testing::write_file;

// A manifest document with the given format and packs member (a JSON object text).
std::string manifest_text(int format = 3, const std::string& packs = R"({"base":[10,"ab",""]})") {
  // `packs` is pasted in as it stands, so it must already be valid JSON with its own escapes. The
  // eleven members written here match the count named in the error expected for "[]" below.
  return R"({"format":)" + std::to_string(format) +
         R"(,"seq":4,"build":"b4","created":"c","live":"https://velmo.example","asset_base":"",)"
         R"("dirs":{},"packs":)" +
         packs + R"(,"shards":[],"groups":["g1"],"maps":{}})";
}

// The bytes of a state/current.bin for a signature text and manifest bytes.
std::string current_bin(const std::string& signature, const std::string& manifest) {
  // Only the signature carries a length; the manifest is whatever follows it up to the end of the
  // file.
  std::string out = "VOM2";
  const auto n = static_cast<std::uint32_t>(signature.size());
  // Lowest byte first, as load_current reads it: a length of 300 (0x12C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  return out + signature + manifest;
}

TEST(VerifyManifestTest, AcceptsOnlySignedFormatThreeWithSafePackNames) {
  const std::string good = manifest_text();
  auto ok = verify_manifest(good, sign_with_manifest_key(good));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->top.seq, 4u);
  EXPECT_EQ(ok->bytes, good);

  // Whitespace after the document is part of what was signed, and allowed.
  const std::string spaced = good + "\n  \r\n";
  EXPECT_TRUE(verify_manifest(spaced, sign_with_manifest_key(spaced)));

  struct Case {
    std::string manifest;
    std::string want_prefix;
  };
  const Case cases[] = {
      {good + "x", "manifest: trailing characters"},
      {manifest_text(2), "manifest format 2"},
      {"[]", "manifest: invalid length 0, expected struct Top with 11 elements"},
      {manifest_text(3, R"({"":[1,"a",""]})"), "manifest: pack name \"\" is not a plain file name"},
      {manifest_text(3, R"({"..":[1,"a",""]})"), "manifest: pack name \"..\""},
      {manifest_text(3, R"({".":[1,"a",""]})"), "manifest: pack name \".\""},
      {manifest_text(3, R"({"a/b":[1,"a",""]})"), "manifest: pack name \"a/b\""},
      {manifest_text(3, R"({"a\\b":[1,"a",""]})"), "manifest: pack name \"a\\b\""},
      {manifest_text(3, R"({"a\u0000b":[1,"a",""]})"), "manifest: pack name \"a\\u{00}b\""},
  };
  for (const auto& c : cases) {
    // Every case gets a valid signature over its own bytes, so the refusal has to come from the
    // parser, the format check or the pack name check.
    auto r = verify_manifest(c.manifest, sign_with_manifest_key(c.manifest));
    ASSERT_FALSE(r) << c.manifest;
    EXPECT_EQ(r.error().substr(0, c.want_prefix.size()), c.want_prefix) << r.error();
  }

  // A signature over other bytes.
  auto forged =
      verify_manifest(manifest_text(3, R"({"evil":[1,"a",""]})"), sign_with_manifest_key(good));
  // The other manifest is well formed and its pack name is a plain file name, so only the
  // signature stands against it. It is checked before anything is parsed, hence the signature
  // error.
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), "manifest signature: The signature verification failed");
}

TEST(CurrentBinTest, RoundTripsAndRefusesEveryDamagedForm) {
  TempDir root;
  // A file that cannot be read and a file that is damaged give the same empty result; the caller
  // gets no reason.
  EXPECT_FALSE(load_current(root.path()));  // nothing installed

  const std::string manifest = manifest_text();
  auto signed_manifest = verify_manifest(manifest, sign_with_manifest_key(manifest));
  ASSERT_TRUE(signed_manifest);
  ASSERT_TRUE(save_current(root.path(), *signed_manifest));
  auto loaded = load_current(root.path());
  ASSERT_TRUE(loaded);
  // The file stores only the signature and the manifest text, so `top` has been verified and
  // parsed anew by the load.
  EXPECT_EQ(loaded->top, signed_manifest->top);
  EXPECT_EQ(loaded->bytes, signed_manifest->bytes);
  EXPECT_EQ(loaded->signature, signed_manifest->signature);
  EXPECT_FALSE(std::filesystem::exists(root / "state/current.tmp"));

  const std::string sig = signed_manifest->signature;
  const std::string format2 = manifest_text(2);
  // The file is cut to 100 bytes while its length field says 1000, stored as E8 03 in the two low
  // bytes. Only 92 bytes follow the header, so the length must be refused before the signature is
  // cut out.
  std::string long_n = current_bin(sig, manifest);
  long_n.resize(100);
  long_n[4] = static_cast<char>(1000 & 0xFF);
  long_n[5] = static_cast<char>(1000 >> 8);
  // 0xFF occurs nowhere in UTF-8. load_current refuses such a signature outright, whereas
  // verify_manifest would replace the byte and go on.
  std::string bad_utf8_sig = sig;
  bad_utf8_sig[0] = '\xFF';
  // The entries fail at different steps of load_current: the magic, the length, the signature
  // text, the signature over the manifest bytes and, for the properly signed format 2, the format
  // check.
  const struct {
    const char* what;
    std::string bytes;
  } damaged[] = {
      {"7 bytes", "VOM2\0\0\0"},
      {"wrong magic", "VOM1" + current_bin(sig, manifest).substr(4)},
      {"length past the end", long_n},
      {"signature not UTF-8", current_bin(bad_utf8_sig, manifest)},
      {"manifest missing", current_bin(sig, "")},
      {"manifest edited", current_bin(sig, manifest + " x")},
      {"format 2", current_bin(sign_with_manifest_key(format2), format2)},
  };
  for (const auto& d : damaged) {
    // Each round overwrites the file, so no case depends on the one before it.
    write_file(root / "state/current.bin", d.bytes);
    EXPECT_FALSE(load_current(root.path())) << d.what;
  }
}

TEST(CurrentBinTest, SignatureWithInvalidUtf8InItsUntrustedCommentStillReloads) {
  TempDir root;
  const std::string manifest = manifest_text();
  std::string sig = sign_with_manifest_key(manifest);
  // Inserted just before the first newline, the two bytes end up at the end of the comment line
  // and leave the signature lines as they were.
  sig.insert(sig.find('\n'), "\xFF\xFE");  // the untrusted comment is covered by no signature
  auto verified = verify_manifest(manifest, sig);
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_TRUE(save_current(root.path(), *verified));
  auto loaded = load_current(root.path());
  ASSERT_TRUE(loaded);
  // Compared with the verified signature and not with `sig`: verification replaced the two bad
  // bytes, and the replaced text is what was saved.
  EXPECT_EQ(loaded->signature, verified->signature);
  // EF BF BD is U+FFFD, the replacement character, which shows that the decoding took place before
  // the save.
  EXPECT_NE(loaded->signature.find("\xEF\xBF\xBD"), std::string::npos);
}

// As long as a SHA-256 in hex, but the digest of no file here. That is enough, because pack_intact
// compares digest texts and never reads the pack's contents.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(PackStatTest, ParsesOnlyTheExactForm) {
  // Equals 18446744073709563961, too large for 64 bits, so it survives the round trip only if
  // times are written and read as 128-bit numbers.
  const u128 big = (u128{1} << 64) + 12345;  // a time after the year 2554
  auto one = parse_packstat(R"( { "a" : [ 1 , 2 ] } )");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at("a"), (PackStamp{{1, 2}, ""}));
  auto dup = parse_packstat(R"({"a":[1,2],"a":[3,4]})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->at("a"), (PackStamp{{3, 4}, ""}));
  EXPECT_TRUE(parse_packstat("{}"));

  // A single bad entry voids the whole text. 18446744073709551616 is 2^64, one more than a size
  // can hold; in the second place, where the time stands, it would fit.
  for (const char* bad : {R"({"a":[1,-2]})", R"({"a":[1,2,3]})", R"({"a":[1.0,2]})",
                          R"({"a":[1,2]}x)", R"({"a":[01,2]})", R"({"a":[1]})", R"([])",
                          R"({"a":[18446744073709551616,2]})", R"({"a":["1",2]})", ""}) {
    EXPECT_FALSE(parse_packstat(bad)) << bad;
  }
  // The digest form needs exactly three members and a non-empty text as the third, so neither a
  // plain stamp nor an empty digest passes.
  for (const char* bad : {R"({"a":[1,2]})", R"({"a":[1,2,""]})", R"({"a":[1,2,3]})",
                          R"({"a":[1,2,"x","y"]})", R"({"a":[1,2,"x"]} x)"}) {
    EXPECT_FALSE(parse_packdigests(bad)) << bad;
  }

  TempDir root;
  EXPECT_TRUE(load_packstat(root.path()).empty());
  // One name needs escaping in JSON, and the other entry has no digest, so it belongs in
  // packstat.json but not in packdigests.json.
  PackStat stat{{"p\"q", {{5000, big}, kDigestA}}, {"b7", {{12, 0}, ""}}};
  {
    // save_packstat takes no lock itself; the caller holds it, as merge_stamps does. merge_stamps
    // must therefore not be called while this lock is held.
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
  // packdigests.json is still intact from the save above, yet the result is empty: digests only
  // complete entries that packstat.json supplies.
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
    // A file given as nullopt is not written at all, which is a different case from a damaged one.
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
  // The stamps decide which entries exist. With time 21 against 20 the digest for "a" is dropped
  // but its stamp stays, and a digest file lacking its closing brace costs the digests alone.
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
  // The 100 bytes match the size in the manifest below. With any other length each pack_intact
  // call would fail on the size, before the mark is looked at.
  write_file(root / "packs/p.vop", std::string(100, 'x'));
  vopack::Top top;
  top.packs["p"] = {100, kDigestA, ""};
  // Only the shard ids and their order go into the mark; the numbers 5 and 7 do not.
  top.shards = {{std::string(32, '1'), 5}, {std::string(32, '2'), 7}};
  const std::string mark = records_mark(top, "p");
  PackStat stat{{"p", *records_stamp(root / "packs/p.vop", mark)}};
  {
    std::lock_guard hold(packstat_lock());
    save_packstat(root.path(), stat);
  }
  EXPECT_EQ(load_packstat(root.path()), stat);
  // The file system chose this time, so the expected texts are built around it.
  const std::string mtime = vo::format("{}", stat.at("p").file.mtime);
  EXPECT_EQ(read_file(root / "state/packstat.json"), R"({"p":[100,)" + mtime + "]}");
  EXPECT_EQ(read_file(root / "state/packdigests.json"),
            R"({"p":[100,)" + mtime + R"(,"records:)" + mark + R"("]})");
  EXPECT_FALSE(parse_packdigests(R"({"p":[1,2,"records:"]})"));  // a mark of nothing

  // The mark covers the pack's name, size and digest and the list of shard ids, so a new `seq`
  // changes nothing. A size of 101 already fails against the 100 bytes on disk, and the renamed
  // pack fails because the manifest has no "p" left.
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
    // A fresh copy each time, so the changes do not add up from case to case.
    vopack::Top other = top;
    m.change(other);
    EXPECT_EQ(pack_intact(root.path(), stat, "p", other), m.intact) << m.what;
  }
  // Not the whole file's digest, nor a stamp whose verification is unknown.
  EXPECT_FALSE(pack_intact(root.path(), stat, "p", top.packs.at("p")));
  // A records mark counts as a known verification, so this stamp is not reported as lacking one.
  EXPECT_FALSE(stamp_without_digest(root.path(), stat, "p", top.packs.at("p")));
  // A stamp with the digest is taken as before.
  const PackStat whole{{"p", *verified_stamp(root / "packs/p.vop", kDigestA)}};
  // When a stamp holds a digest, that alone decides and no mark is computed.
  EXPECT_TRUE(pack_intact(root.path(), whole, "p", top));
}

TEST(StateFilesTest, AnythingButARegularFileReadsAsDamagedWithoutWaiting) {
  TempDir root;
  // A failing ASSERT inside the lambda leaves only the lambda; the test itself carries on.
  auto plant = [&](const char* name, bool fifo) {
    const auto path = root / "state" / name;
    std::filesystem::create_directories(path.parent_path());
    // remove deletes a link itself and not its target, so /dev/zero is not touched in a later
    // call.
    std::filesystem::remove(path);
    if (fifo) {
      // A plain open of a FIFO for reading waits until a writer comes, and none ever does here.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      // /dev/zero never reports an end, so reading it whole would not finish.
      std::filesystem::create_symlink("/dev/zero", path);
    }
  };
  for (bool fifo : {true, false}) {
    for (const char* name : {"current.bin", "packstat.json", "packdigests.json"}) {
      plant(name, fifo);
    }
    // The limit is loose and is looked at only after all three loaders have returned.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(load_current(root.path()));
    EXPECT_TRUE(load_packstat(root.path()).empty());
    EXPECT_FALSE(file_sha256(root / "state/current.bin"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << fifo;
  }
  // A link to a regular file stays readable.
  write_file(root / "real.json", R"({"a":[1,2]})");
  // The last round left links to /dev/zero. This one has to go first because create_symlink fails
  // on an existing path. packdigests.json remains such a link, so the stamp is loaded without a
  // digest.
  std::filesystem::remove(root / "state/packstat.json");
  std::filesystem::create_symlink(root / "real.json", root / "state/packstat.json");
  EXPECT_EQ(load_packstat(root.path()).size(), 1u);
}

TEST(GroupsTest, WritesACompactList) {
  TempDir root;
  save_groups(root.path(), {});
  EXPECT_EQ(read_file(root / "state/groups.json"), "[]");
  // The new list replaces the old one, in the order given and with the quote escaped.
  save_groups(root.path(), {"g1", "g\"2"});
  EXPECT_EQ(read_file(root / "state/groups.json"), R"(["g1","g\"2"])");
}

TEST(PathsTest, PackAndIndexPaths) {
  // The paths are only put together, so /r need not exist.
  EXPECT_EQ(pack_path("/r", "base"), std::filesystem::path("/r/packs/base.vop"));
  auto index = index_path("/r", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index,
            std::filesystem::path("/r/state/index/0123456789abcdef0123456789abcdef.json.gz"));
  // The id becomes part of a file name. Refused here are a path that climbs out of the directory,
  // uppercase digits, 31 digits instead of 32, and nothing at all.
  for (const char* bad : {"../../../../etc/passwd", "0123456789ABCDEF0123456789ABCDEF",
                          "0123456789abcdef0123456789abcde", ""}) {
    auto r = index_path("/r", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("shard ") + bad + ": hash mismatch");
  }
}

TEST(FileStampTest, StampsHashesAndIntactPacks) {
  TempDir root;
  EXPECT_FALSE(file_stamp(root / "missing"));
  write_file(root / "empty", "");
  auto empty_hash = file_sha256(root / "empty");
  ASSERT_TRUE(empty_hash);
  // The well-known SHA-256 of empty input: an empty file hashes normally, while a missing one is
  // an error.
  EXPECT_EQ(*empty_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(file_sha256(root / "missing"));

  write_file(pack_path(root.path(), "base"), "0123456789");
  auto stamp = file_stamp(pack_path(root.path(), "base"));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 10u);
  const vopack::PackInfo info{10, kDigestA, ""};
  // This map exists in memory only; pack_intact takes it as an argument and reads no state file.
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
  // Both digests are empty and therefore equal, but an unknown digest must not count as a match.
  EXPECT_FALSE(pack_intact(root.path(), unknown, "base", {10, "", ""}));
  EXPECT_TRUE(stamp_without_digest(root.path(), unknown, "base", info));
  EXPECT_FALSE(stamp_without_digest(root.path(), unknown, "base", {11, kDigestA, ""}));
  EXPECT_EQ(verified_stamp(pack_path(root.path(), "base"), kDigestA),
            (PackStamp{*stamp, kDigestA}));
  EXPECT_FALSE(verified_stamp(root / "missing", kDigestA));

  // Touched after it was stamped: the time differs, the content does not.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  // UTIME_OMIT leaves the access time alone, and the second entry sets the modification time to
  // 12345 s and 678 ns, which file_stamp gives as 12345000000678.
  ASSERT_EQ(::utimensat(AT_FDCWD, pack_path(root.path(), "base").c_str(), times, 0), 0);
  EXPECT_FALSE(pack_intact(root.path(), stat, "base", info));
  // Once the time differs the entry says nothing about the file any more, so it is not even a
  // stamp that lacks its digest.
  EXPECT_FALSE(stamp_without_digest(root.path(), unknown, "base", info));
  EXPECT_EQ(file_stamp(pack_path(root.path(), "base"))->mtime, u128{12345} * 1'000'000'000u + 678);
}

}  // namespace
}  // namespace vo
