// Tests of vo_keytool: its BLAKE2b, the secret-key files it writes, and the demo deployment that
// cmake/Deployment.cmake reads.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "blake2b.h"
#include "testing.h"
#include "vopack/base64.h"
#include "vopack/crypto.h"
#include "vopack/signature.h"

namespace keytool {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::run;
using testing::Signer;
using testing::TempDir;
using testing::write_text;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  return vo::hex_digits(bytes);
}

// The mask drops the file type and keeps the permission and set-id bits. The failure value is
// larger than 07777, so a missing file never equals an expected mode.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

TEST(Blake2b, MatchesOpenSslAtEveryBlockBoundary) {
  std::string data;
  // The step 31 is odd, so the bytes repeat only after 256, and neighbouring 128-byte blocks
  // differ. Blocks swapped or hashed twice would show.
  for (int i = 0; i < 600; ++i) data += static_cast<char>(i * 31 + 7);
  // BLAKE2b marks its last block, so exact multiples such as 128 and 256 are the delicate lengths:
  // the full block must wait until it is known to be last. Length 0 still hashes one block of
  // zeros.
  for (size_t len : {0, 1, 63, 127, 128, 129, 255, 256, 257, 600}) {
    SCOPED_TRACE(len);
    auto input = bytes_of(data).first(len);
    auto expected = vo::vopack::crypto::blake2b512(input);
    EXPECT_EQ(hex(blake2b(64, input)), hex(expected));
    Blake2b pieces(64);  // the same input fed in uneven pieces
    // Pieces of 50 do not divide 128, so the third piece, bytes 100 to 149, crosses the first
    // block boundary. For length 0 update is never called.
    for (size_t at = 0; at < len; at += 50)
      pieces.update(input.subspan(at, std::min<size_t>(50, len - at)));
    EXPECT_EQ(hex(pieces.finish()), hex(expected));
  }
}

TEST(Blake2b, ShortOutputsAreTheirOwnHashes) {
  // BLAKE2b-256 is not a truncated BLAKE2b-512: the length enters the parameter block.
  EXPECT_EQ(hex(blake2b(32, bytes_of(""))),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(hex(blake2b(32, bytes_of("abc"))),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// The binary content of the key line of a minisign file (its second line).
std::vector<std::uint8_t> key_line_bytes(const fs::path& file) {
  // Leans on value() to throw when the line is not valid base64, which fails the calling test.
  std::string text = read_text(file);
  size_t start = text.find('\n') + 1;
  return vo::vopack::b64_decode(text.substr(start, text.find('\n', start) - start)).value();
}

TEST(Keytool, WritesMinisignKeyFiles) {
  TempDir dir;
  ASSERT_EQ(run({VO_KEYTOOL, "generate", dir.path().string(), "k"}), 0);
  auto pub = key_line_bytes(dir / "k.pub");
  auto sec = key_line_bytes(dir / "k.key");
  // 2 + 8 + 32 for the public key, and 126 + 32 for the secret key file with its checksum at the
  // end.
  ASSERT_EQ(pub.size(), 42u);
  ASSERT_EQ(sec.size(), 158u);
  auto at = [&](size_t from, size_t len) {
    return std::vector(sec.begin() + from, sec.begin() + from + len);
  };
  // The explicit length 6 is needed because the text contains zero bytes, at which a plain literal
  // would stop.
  EXPECT_EQ(std::string(sec.begin(), sec.begin() + 6), std::string("Ed\0\0B2", 6));
  EXPECT_EQ(at(54, 8), std::vector(pub.begin() + 2, pub.begin() + 10));  // key id
  // 94 = 62 + 32, the second half of the secret key, which must equal the published key.
  EXPECT_EQ(at(94, 32), std::vector(pub.begin() + 10, pub.end()));       // sk = seed ‖ pk
  std::vector<std::uint8_t> covered = {'E', 'd'};
  // The id (8) and the secret key (64) lie next to each other in the file, so one slice of 72
  // bytes gives all that the checksum covers after "Ed".
  auto id_and_sk = at(54, 72);
  covered.insert(covered.end(), id_and_sk.begin(), id_and_sk.end());
  EXPECT_EQ(hex(at(126, 32)), hex(blake2b(32, covered)));

  // The comment shows the key id as minisign does: its little-endian value in hexadecimal.
  std::vector<std::uint8_t> id_le(pub.rend() - 10, pub.rend() - 2);
  // The reverse iterators run from pub[9] down to pub[2], so the id's last byte comes first in the
  // text.
  std::string id_text = hex(id_le);
  std::transform(id_text.begin(), id_text.end(), id_text.begin(), ::toupper);
  // 56 = 39 characters of fixed text, 16 digits and the newline.
  EXPECT_EQ(read_text(dir / "k.pub").substr(0, 56),
            "untrusted comment: minisign public key " + id_text + "\n");
  EXPECT_EQ(mode_of(dir / "k.key"), 0600u);

  // A key pair is never overwritten.
  std::string before = read_text(dir / "k.key");
  EXPECT_NE(run({VO_KEYTOOL, "generate", dir.path().string(), "k"}), 0);
  EXPECT_EQ(read_text(dir / "k.key"), before);
}

TEST(Keytool, RefusesADamagedSecretKey) {
  TempDir dir;
  ASSERT_EQ(run({VO_KEYTOOL, "generate", dir.path().string(), "k"}), 0);
  std::string text = read_text(dir / "k.key");
  size_t line = text.find('\n') + 1;
  auto raw = vo::vopack::b64_decode(text.substr(line, text.find('\n', line) - line)).value();
  // Byte 70 is the ninth of the seed, which starts at 62. The size and the header stay valid, so
  // only the checksum can give the damage away.
  raw[70] ^= 1;  // a byte of the seed
  write_text(dir / "k.key", text.substr(0, line) + vo::vopack::b64_encode(raw) + "\n");
  write_text(dir / "m", "message");
  EXPECT_NE(run({VO_KEYTOOL, "sign", (dir / "k.key").string(), (dir / "m").string(),
                 (dir / "m.sig").string()}),
            0);
  // The key is checked before the output is opened, so not even an empty file may be left.
  EXPECT_FALSE(fs::exists(dir / "m.sig"));
}

TEST(Keytool, SignsWithTheGivenOrDefaultTrustedComment) {
  const Signer keytool{Signer::kKeytool};
  TempDir dir;
  ASSERT_TRUE(keytool.generate(dir.path(), "k"));
  write_text(dir / "manifest.json", "{}");
  ASSERT_TRUE(keytool.sign(dir / "k.key", dir / "manifest.json", dir / "default"));
  ASSERT_TRUE(keytool.sign(dir / "k.key", dir / "manifest.json", dir / "given", false, "v=7 ok"));
  EXPECT_FALSE(
      keytool.sign(dir / "k.key", dir / "manifest.json", dir / "bad", false, "two\nlines"));
  // "RU" is how base64 begins for the bytes "ED", so it proves the prehashed default; legacy "Ed"
  // would begin "RW". The lengths follow from 74 bytes, giving 2 + 98 characters, and 64 bytes,
  // giving 88.
  EXPECT_TRUE(
      std::regex_search(read_text(dir / "default"),
                        std::regex("^untrusted comment: signature from vo_keytool secret key\n"
                                   "RU[^\n]{98}\ntrusted comment: timestamp:[0-9]+\tfile:"
                                   "manifest\\.json\n[^\n]{88}\n$")));
  // The newlines on both sides make sure that the comment fills its line exactly.
  EXPECT_NE(read_text(dir / "given").find("\ntrusted comment: v=7 ok\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "bad"));
}

// The set() lines of a deployment.cmake, as variable → value.
std::map<std::string, std::string> cmake_settings(const std::string& text) {
  std::map<std::string, std::string> out;
  // Values containing a quote, a backslash or a dollar sign do not match, since nothing here
  // undoes escapes. Such a line is left out, and the count of settings then comes up short.
  std::regex line("^set\\((\\w+) \"([^\"\\\\$]*)\"\\)$");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out[m[1]] = m[2];
  }
  return out;
}

TEST(Keytool, MakesADemoDeployment) {
  TempDir tmp;
  const fs::path dir = tmp / "demo";
  ASSERT_EQ(run({VO_KEYTOOL, "demo", dir.string()}), 0);
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* secret : {"manifest.key", "update.key", "pack.secret"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(mode_of(dir / secret), 0600u);
  }
  EXPECT_EQ(fs::file_size(dir / "pack.secret"), 32u);

  auto settings = cmake_settings(read_text(dir / "deployment.cmake"));
  EXPECT_EQ(settings.size(), 6u);
  EXPECT_TRUE(std::regex_match(settings["VO_PACK_SALT_LABEL"], std::regex("[A-Za-z0-9]{20}")));
  EXPECT_EQ(settings["VO_PACK_SECRET_FILE"], (dir / "pack.secret").string());
  EXPECT_EQ(settings["VO_MANIFEST_SECRET_KEY_FILE"], (dir / "manifest.key").string());
  EXPECT_EQ(settings["VO_UPDATE_SECRET_KEY_FILE"], (dir / "update.key").string());
  for (const auto& [name, var] :
       {std::pair<std::string, std::string>{"manifest", "VO_MANIFEST_PUBLIC_KEY"},
        {"update", "VO_UPDATE_PUBLIC_KEY"}}) {
    SCOPED_TRACE(name);
    // operator[] yields an empty string for a missing variable, so the size check below reports
    // it.
    std::string key = settings[var];
    // The public file has 56 + 57 = 113 bytes, its two lines with their newlines, and 113 bytes
    // make 152 base64 characters.
    EXPECT_EQ(key.size(), 152u);
    auto file = vo::vopack::b64_decode(key).value();
    EXPECT_EQ(std::string(file.begin(), file.end()), read_text(dir / (name + ".pub")));
    // The secret key signs what the public key accepts.
    write_text(tmp / "m", "manifest");
    ASSERT_EQ(run({VO_KEYTOOL, "sign", (dir / (name + ".key")).string(), (tmp / "m").string(),
                   (tmp / "m.sig").string()}),
              0);
    // The key is passed exactly as deployment.cmake holds it, still encoded, so this also checks
    // that the setting has the form verify_sig takes.
    EXPECT_TRUE(vo::vopack::verify_sig(key, bytes_of("manifest"), read_text(tmp / "m.sig")));
  }
  // Guards against one key pair being written under both names, which the checks in the loop would
  // not notice.
  EXPECT_NE(settings["VO_MANIFEST_PUBLIC_KEY"], settings["VO_UPDATE_PUBLIC_KEY"]);

  // A second run changes nothing.
  std::string before = read_text(dir / "deployment.cmake");
  EXPECT_NE(run({VO_KEYTOOL, "demo", dir.string()}), 0);
  EXPECT_EQ(read_text(dir / "deployment.cmake"), before);
}

}  // namespace
}  // namespace keytool
