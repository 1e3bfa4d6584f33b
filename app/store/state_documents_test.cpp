/*
 * Checks the state files through real temporary directories, by saving and loading them and by
 * planting damaged or odd files in their place. Manifests are signed with the test support's key,
 * so a case can carry a valid signature and still be refused for another reason. The tests also
 * cover the stamp files, since their loader must meet the same odd file kinds.
 */
#include "app/store/state_documents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "app/store/pack_stamps.h"
#include "tests/support/test_support.h"
#include "vopack/file_hash.h"
#include "vopack/manifest_testing.h"

namespace vo {
namespace {

using vo::testing::manifest_text;
using vo::testing::read_file;
using vo::testing::sign_with_manifest_key;
using vo::testing::TempDir;
using vo::testing::write_file;
using vopack::file_sha256;
using vopack::verify_manifest;

// The bytes of a state/current.bin for a signature text and manifest bytes.
std::string current_bin(const std::string& signature, const std::string& manifest) {
  // Builds the layout by hand rather than through save_current, so that a case can pair a
  // signature and manifest that do not belong together.
  std::string out = "VOM2";
  const auto n = static_cast<std::uint32_t>(signature.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  return out + signature + manifest;
}

TEST(CurrentBinTest, RoundTripsAndRefusesEveryDamagedForm) {
  TempDir root;
  EXPECT_FALSE(load_current(root.path()));  // nothing installed

  const std::string manifest = manifest_text();
  auto signed_manifest = verify_manifest(manifest, sign_with_manifest_key(manifest));
  ASSERT_TRUE(signed_manifest);
  ASSERT_TRUE(save_current(root.path(), *signed_manifest));
  auto loaded = load_current(root.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->top, signed_manifest->top);
  EXPECT_EQ(loaded->bytes, signed_manifest->bytes);
  EXPECT_EQ(loaded->signature, signed_manifest->signature);
  EXPECT_FALSE(std::filesystem::exists(root / "state/current.tmp"));

  const std::string sig = signed_manifest->signature;
  // Signed correctly further down, so its refusal comes from the format number and not from a bad
  // signature.
  const std::string format2 = manifest_text(2);
  std::string long_n = current_bin(sig, manifest);
  // The file is cut to 100 bytes and its length field set to 1000 (E8 03), while only 92 bytes
  // follow the header.
  long_n.resize(100);
  long_n[4] = static_cast<char>(1000 & 0xFF);
  long_n[5] = static_cast<char>(1000 >> 8);
  // The byte 0xFF occurs nowhere in valid UTF-8, so the loader refuses the text before it verifies
  // anything.
  std::string bad_utf8_sig = sig;
  bad_utf8_sig[0] = '\xFF';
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
    write_file(root / "state/current.bin", d.bytes);
    EXPECT_FALSE(load_current(root.path())) << d.what;
  }
}

// load_current refuses a signature that is not UTF-8, so saving the raw bytes would make a
// verified manifest unreadable. It reloads because verify_manifest hands back a signature text
// with the bad bytes already replaced.
TEST(CurrentBinTest, SignatureWithInvalidUtf8InItsUntrustedCommentStillReloads) {
  TempDir root;
  const std::string manifest = manifest_text();
  std::string sig = sign_with_manifest_key(manifest);
  sig.insert(sig.find('\n'), "\xFF\xFE");  // the untrusted comment is covered by no signature
  auto verified = verify_manifest(manifest, sig);
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_TRUE(save_current(root.path(), *verified));
  auto loaded = load_current(root.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->signature, verified->signature);
  // These three bytes are U+FFFD, the replacement character, in UTF-8.
  EXPECT_NE(loaded->signature.find("\xEF\xBF\xBD"), std::string::npos);
}

// Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends, so a
// plain read of either could hang the caller.
TEST(StateFilesTest, AnythingButARegularFileReadsAsDamagedWithoutWaiting) {
  TempDir root;
  auto plant = [&](const char* name, bool fifo) {
    const auto path = root / "state" / name;
    std::filesystem::create_directories(path.parent_path());
    // Removes the entry itself, not a link's target; the second round finds the FIFOs of the first
    // here.
    std::filesystem::remove(path);
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", path);
    }
  };
  for (bool fifo : {true, false}) {
    for (const char* name : {"current.bin", "packstat.json", "packdigests.json"}) {
      plant(name, fifo);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(load_current(root.path()));
    EXPECT_TRUE(load_packstat(root.path()).empty());
    EXPECT_FALSE(file_sha256(root / "state/current.bin"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << fifo;
  }
  // A link to a regular file stays readable.
  write_file(root / "real.json", R"({"a":[1,2]})");
  // The last round left a link to /dev/zero here, and create_symlink fails on an existing name.
  std::filesystem::remove(root / "state/packstat.json");
  std::filesystem::create_symlink(root / "real.json", root / "state/packstat.json");
  EXPECT_EQ(load_packstat(root.path()).size(), 1u);
}

TEST(GroupsTest, WritesACompactList) {
  TempDir root;
  // An empty list must still give a valid JSON array, and the second save replaces the file whole.
  save_groups(root.path(), {});
  EXPECT_EQ(read_file(root / "state/groups.json"), "[]");
  save_groups(root.path(), {"g1", "g\"2"});
  EXPECT_EQ(read_file(root / "state/groups.json"), R"(["g1","g\"2"])");
}

}  // namespace
}  // namespace vo
