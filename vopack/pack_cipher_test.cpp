/*
 * Checks the pack cipher against published vectors, against itself and against the openssl
 * command. The key stream tests encipher zero bytes to see the bare stream, then cut ranges at
 * every position and at the stream's end. The key tests run derive_pack_key on a known vector and
 * compare pack_key with it under the deployment's own values. Random input comes from fixed seeds,
 * so a failure repeats on the next run.
 */
#include "vopack/pack_cipher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "deploy/deployment.h"

namespace vo::vopack {
namespace {

std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  EXPECT_TRUE(decode_hex(hex, out)) << hex;
  return out;
}

PackKey key_of(std::string_view hex) {
  PackKey key;
  EXPECT_TRUE(decode_hex(hex, key));
  return key;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  // Keeps the low byte of each 32-bit draw.
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// RFC 8439 appendix A.1: the key stream of the zero nonce is the ChaCha20 block output.
TEST(CryptAt, YieldsTheRfc8439KeyStream) {
  // Keys are written as 64 hex digits, two for each of the 32 bytes.
  const std::string zero(64, '0');
  const std::string one = std::string(63, '0') + "1";
  const std::string ff = "00ff" + std::string(60, '0');
  const std::string block0 =
      "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8"
      "d84a376a43b8f41518a11cc387b669b2ee6586";
  const std::string block1 =
      "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074"
      "d839d531ed1f28510afb45ace10a1f4b794d6f";
  struct Case {
    std::string key;
    std::uint64_t offset;
    std::string stream;
  };
  // The offset selects the block counter: 64 starts block 1 and 128 starts block 2. Offset 61
  // takes the last three bytes of block 0 (hex digits 122 to 127) and the first ten of block 1 (20
  // digits).
  for (const Case& c : std::vector<Case>{
           {zero, 0, block0},                                      // test vector #1
           {zero, 64, block1},                                     // test vector #2
           {zero, 63, "869f"},                                     // across the border
           {zero, 0, block0 + block1},                             // two blocks at once
           {zero, 61, block0.substr(122) + block1.substr(0, 20)},  // partial both ends
           {one, 64,                                               // test vector #3
            "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4a73bdad192"
            "b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
           {ff, 128,  // test vector #4
            "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca13b25aa26cb4a648cb9b"
            "9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
       }) {
    // XOR over zero bytes leaves the key stream itself, which can then be compared with the
    // vectors.
    std::vector<std::uint8_t> buf(c.stream.size() / 2, 0);
    ASSERT_TRUE(crypt_at(key_of(c.key), c.offset, buf).ok());
    EXPECT_EQ(hex_digits(buf), c.stream) << c.offset;
  }
}

TEST(CryptAt, SplitCallsEqualOneCallAndTwiceRestores) {
  const PackKey key = key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::vector<std::uint8_t> plain = random_bytes(300, 1);
  // The offsets cover a block's start, the middle of a block (12345 is byte 57 of block 192) and a
  // range whose last byte is the stream's last.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{12345}, kKeyStreamBytes - 300}) {
    std::vector<std::uint8_t> whole = plain;
    ASSERT_TRUE(crypt_at(key, offset, whole).ok());
    EXPECT_NE(whole, plain);
    // With every split from 0 to 300, the second call resumes both on block borders and at
    // positions inside a block; at the two ends one of the parts is empty.
    for (std::size_t split = 0; split <= plain.size(); ++split) {
      std::vector<std::uint8_t> parts = plain;
      std::span<std::uint8_t> all(parts);
      ASSERT_TRUE(crypt_at(key, offset, all.first(split)).ok());
      // (An empty rest at the very end would start at 2^38, which is outside the stream.)
      if (split < plain.size()) {
        ASSERT_TRUE(crypt_at(key, offset + split, all.subspan(split)).ok());
      }
      ASSERT_EQ(parts, whole) << "offset " << offset << " split " << split;
    }
    // XOR with the same stream bytes cancels out, so a second pass at the same offset brings the
    // plain bytes back.
    ASSERT_TRUE(crypt_at(key, offset, whole).ok());
    EXPECT_EQ(whole, plain);
  }
}

TEST(CryptAt, RefusesRangesPastTheKeyStream) {
  const PackKey key{};
  struct Case {
    std::uint64_t offset;
    std::size_t size;
    bool ok;
  };
  // The pairs sit on both sides of the end: 64 bytes from 2^38 - 64 just fit, 65 do not. An empty
  // range passes at 0 but not at 2^38. In the last case offset + size would wrap to 0, so a check
  // on the plain sum would let it through.
  for (const Case& c : std::vector<Case>{
           {0, 0, true},
           {kKeyStreamBytes - 64, 64, true},
           {kKeyStreamBytes - 1, 1, true},
           {kKeyStreamBytes - 1, 2, false},
           {kKeyStreamBytes - 64, 65, false},
           {kKeyStreamBytes, 0, false},
           {kKeyStreamBytes, 1, false},
           {~std::uint64_t{0}, 1, false},
       }) {
    std::vector<std::uint8_t> buf(c.size, 0);
    const Status s = crypt_at(key, c.offset, buf);
    EXPECT_EQ(s.ok(), c.ok) << c.offset << "+" << c.size;
    if (!s.ok()) {
      // The buffer must still be all zero, which shows that the range is refused before any byte
      // is changed.
      EXPECT_EQ(buf, std::vector<std::uint8_t>(c.size, 0));
      EXPECT_EQ(s.error(),
                vo::format("pack range at offset {} of {} bytes runs past the key stream's "
                           "end at 274877906944",
                           c.offset, c.size));
    }
  }
}

// RFC 5869 test case 1 (its 42-byte output begins with the 32 bytes of a pack key).
TEST(PackKey, DerivesWithHkdfSha256) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  const std::vector<std::uint8_t> salt = unhex("000102030405060708090a0b0c");
  const std::vector<std::uint8_t> info = unhex("f0f1f2f3f4f5f6f7f8f9");
  // The info bytes are arbitrary and have no terminator, so the view is given its length
  // explicitly.
  const PackKey key = derive_pack_key(
      ikm, salt, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()));
  // HKDF output of a shorter length is a prefix of the longer one, so the vector's first 32 bytes
  // apply here.
  EXPECT_EQ(hex_digits(key), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
}

TEST(PackKey, UsesTheDeploymentAndDiffersPerPack) {
  const auto label = vo::deployment::pack_salt_label();
  EXPECT_EQ(pack_key("base"),
            derive_pack_key(vo::deployment::pack_master_secret(), crypto::as_bytes(label), "base"));
  // The name enters the key byte for byte: a caller that adds the file suffix gets another key and
  // cannot read the pack.
  EXPECT_NE(pack_key("base"), pack_key("base2"));
  EXPECT_NE(pack_key("base"), pack_key("base.vop"));
}

// A pack enciphered by another RFC 8439 implementation (the openssl command) reads back, whole
// and as a record at an odd offset.
TEST(CryptAt, ReadsAPackEncipheredByOpenssl) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("vo_cipher_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<std::uint8_t> plain = random_bytes(10000, 2);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir / "plain", std::ios::binary)
      .write(reinterpret_cast<const char*>(plain.data()),
             static_cast<std::streamsize>(plain.size()));
  const PackKey key = pack_key("textures");
  // openssl takes a 16-byte value here, the 4-byte block counter followed by the 12-byte nonce;
  // all zero bits match a pack read from offset 0.
  const std::string cmd = vo::format(
      "openssl enc -chacha20 -K {} -iv 00000000000000000000000000000000 -in '{}' -out '{}'",
      hex_digits(key), (dir / "plain").string(), (dir / "pack.vop").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "pack.vop", std::ios::binary);
  std::vector<std::uint8_t> pack((std::istreambuf_iterator<char>(in)), {});
  fs::remove_all(dir);
  ASSERT_EQ(pack.size(), plain.size());
  EXPECT_NE(pack, plain);

  // 4097 is 64 * 64 + 1, so the record begins at the second byte of block 64, and its 1000 bytes
  // end inside a block too.
  std::vector<std::uint8_t> record(pack.begin() + 4097, pack.begin() + 5097);
  ASSERT_TRUE(crypt_at(key, 4097, record).ok());
  EXPECT_TRUE(std::equal(record.begin(), record.end(), plain.begin() + 4097));

  ASSERT_TRUE(crypt_at(key, 0, pack).ok());
  EXPECT_EQ(pack, plain);
}

}  // namespace
}  // namespace vo::vopack
