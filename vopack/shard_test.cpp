#include "vopack/shard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace vo::vopack::test {

// Shard-building helpers, shared with catalog_test.cpp.
std::string gzip(std::string_view text, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_gzip_compress_bound(c, text.size()), '\0');
  out.resize(libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::string shard_id_of(std::string_view text) {
  return hex_digits(crypto::sha256(crypto::as_bytes(text))).substr(0, 32);
}

}  // namespace vo::vopack::test

namespace vo::vopack {
namespace {

using test::gzip;
using test::shard_id_of;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(HexLower, WritesLowerCaseDigitsHighHalfFirst) {
  EXPECT_EQ(hex_digits(crypto::sha256(crypto::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(IsShardId, AcceptsOnly32LowerCaseHexDigits) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_shard_id(good));
  for (const std::string& bad : std::vector<std::string>{
           "", good.substr(1), good + "0", upper(good), "0123456789abcdef0123456789abcdeg",
           "../../../../etc/passwd/xxxxxxxxx",
           std::string("0123456789abcdef0123456789abcde\0", 32)}) {
    EXPECT_FALSE(is_shard_id(bad)) << bad;
  }
}

TEST(ShardDecode, ReadsEveryElementInFileOrder) {
  // Escapes in every text field: each must keep its own unescaped bytes.
  const std::string text = R"([
    ["a\u00e9/b.png","p\"0",1,2,"00112233445566778899AABBCCDDEEFF","f\/x","v\\1","alt\n",
     18446744073709551615,0,"h\t"],
    ["b","p1",0,0,"","","","",0,0,""]
  ] )";
  Result<std::vector<FileEntry>> got = shard_decode(shard_id_of(text), gzip(text, 6));
  ASSERT_TRUE(got.ok()) << got.error();
  const std::vector<FileEntry> want = {
      {"a\xc3\xa9/b.png", "p\"0", 1, 2, "00112233445566778899AABBCCDDEEFF", "f/x", "v\\1", "alt\n",
       18446744073709551615u, 0, "h\t"},
      {"b", "p1", 0, 0, "", "", "", "", 0, 0, ""}};
  EXPECT_EQ(*got, want);
}

TEST(ShardDecode, EmptyListDecodes) {
  Result<std::vector<FileEntry>> got = shard_decode(shard_id_of("[]"), gzip("[]", 6));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->empty());
}

// The id covers the text only: compression level, header fields and bytes after the first member
// do not enter it.
TEST(ShardDecode, IdIgnoresTheGzipWrapper) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) text += ",";
    text += vo::format(R"(["f{}","p",0,0,"","","","",0,0,""])", i);
  }
  text += "]";
  const std::string id = shard_id_of(text);

  // A header that carries a file name and a time (FLG.FNAME, MTIME).
  std::string named = gzip(text, 6);
  named[3] = static_cast<char>(named[3] | 0x08);
  named[4] = 0x5a;
  named.insert(10, std::string("index.json\0", 11));
  // Trailing bytes make the last four bytes no trailer at all: the size guess must grow.
  const std::string trailing = gzip(text, 6) + std::string("\x01\x00\x00\x00", 4);

  for (const std::string& file : {gzip(text, 1), gzip(text, 12), named, trailing}) {
    Result<std::vector<FileEntry>> got = shard_decode(id, file);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->size(), 2000u);
    EXPECT_EQ(got->back().name, "f1999");
  }
}

TEST(ShardDecode, ContentMustMatchTheIdExactly) {
  const std::string text = R"([["a","p",0,0,"","","","",0,0,""]])";
  const std::string id = shard_id_of(text);
  const std::string full = hex_digits(crypto::sha256(crypto::as_bytes(text)));
  struct Case {
    std::string id;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {id, R"([ ["a","p",0,0,"","","","",0,0,""]])"},  // one more space
           {id.substr(0, 31), text},
           {id + full[32], text},
           {full, text},
           {upper(id), text},
       }) {
    Result<std::vector<FileEntry>> got = shard_decode(c.id, gzip(c.text, 6));
    ASSERT_FALSE(got.ok()) << c.id;
    EXPECT_EQ(got.error(), "shard " + c.id + ": hash mismatch");
  }
}

TEST(ShardDecode, GzipFailuresNameTheShard) {
  const std::string good = gzip("[]", 6);
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_size = good;
  bad_size[bad_size.size() - 4] ^= 1;
  struct Case {
    std::string bytes;
    std::string why;
  };
  const std::string corrupt = "corrupt gzip data (deflate stream, CRC-32 or length)";
  for (const Case& c : std::vector<Case>{
           {"[]", "invalid gzip header"},
           {"", "invalid gzip header"},
           {bad_crc, corrupt},
           {bad_size, corrupt},
           {good.substr(0, good.size() - 1), corrupt},
       }) {
    Result<std::vector<FileEntry>> got = shard_decode("s", c.bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "shard s: " + c.why);
  }
}

TEST(ShardDecode, JsonFailuresNameTheShardAndThePosition) {
  const std::string ok = R"(["a","p",0,0,"","","","",0,0,""])";
  struct Case {
    std::string text;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{
           {R"([["a","p",0,0,"","","","",0,0]])",
            "invalid length 10, expected tuple struct FileEntry with 11 elements at line 1 column "
            "31"},
           {R"([{"name":"a"}])",
            "invalid type: map, expected tuple struct FileEntry at line 1 column 2"},
           {R"([["a","p",0,0,"","",null,"",0,0,""]])",
            "invalid type: null, expected a string at line 1 column 21"},
           {R"([["a","p",-1,0,"","","","",0,0,""]])",
            "invalid value: integer `-1`, expected u64 at line 1 column 11"},
           {R"([["a","p",1.5,0,"","","","",0,0,""]])",
            "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
           {R"([["a","p",0,0,"","","","",0,0,"",""]])", "trailing characters at line 1 column 34"},
           {"[" + ok + ",]", "trailing comma at line 1 column 35"},
           {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
           {"[]x", "trailing characters at line 1 column 3"},
       }) {
    Result<std::vector<FileEntry>> got = shard_decode(shard_id_of(c.text), gzip(c.text, 6));
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error(), "shard " + shard_id_of(c.text) + ": " + c.why) << c.text;
  }
}

TEST(InflateShard, RefusesTextPastTheBound) {
  const std::string text(1000, ' ');
  const std::string file = gzip(text, 6);
  Result<ShardText> at_bound = inflate_shard(shard_id_of(text), file, 1000);
  ASSERT_TRUE(at_bound.ok()) << at_bound.error();
  EXPECT_EQ(at_bound->view(), text);

  Result<ShardText> past = inflate_shard("s", file, 999);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "shard s: uncompressed text larger than 999 bytes");
}

}  // namespace
}  // namespace vo::vopack
