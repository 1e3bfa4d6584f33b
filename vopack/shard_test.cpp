#include "vopack/shard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <random>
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

// Every entry as parse_shard delivers it, with its result: the entries' texts copied.
struct Parsed {
  std::vector<FileEntry> entries;
  std::string error;  // "" when the document parsed
  bool operator==(const Parsed&) const = default;
};

FileEntry copied(const FileEntryView& e) {
  return {std::string(e.name),
          std::string(e.pack),
          e.offset,
          e.size,
          std::string(e.hash),
          std::string(e.kind),
          std::string(e.stamp),
          std::string(e.alt_pack),
          e.alt_offset,
          e.alt_size,
          std::string(e.alt_hash)};
}

Parsed parsed(std::string_view text) {
  Parsed out;
  Status s =
      parse_shard("s", text, [&](const FileEntryView& e) { out.entries.push_back(copied(e)); });
  if (!s) out.error = s.error();
  return out;
}

// The JSON reader alone over the whole text, entry after entry: what parse_shard must give.
Parsed read_strictly(std::string_view text) {
  Parsed out;
  json::Reader r(text);
  detail::EntryReader entries;
  FileEntryView e;
  const bool ok = json::read_seq(r,
                                 [&] {
                                   if (!entries.read(r, e)) return false;
                                   out.entries.push_back(copied(e));
                                   return true;
                                 }) &&
                  r.finish();
  if (!ok) out.error = "shard s: " + r.error();
  return out;
}

std::string entry_json(int i) {
  return vo::format(
      R"(["dir/f{}.png","p{}",{},{},"00112233445566778899aabbccddeeff","f","v{}","",0,0,""])", i,
      i % 3, i * 100, i, i % 4);
}

// The quick pass reads the common form of a shard and hands anything else to the JSON reader at
// the entry where it stops: documents of every unusual form, valid and not, the same entries and
// the same error text (line and column of the whole document) as the reader alone.
TEST(ParseShard, GivesWhatTheJsonReaderGivesForEveryForm) {
  const std::string a = entry_json(1), b = entry_json(2);
  const std::vector<std::string> docs = {
      "[]", " [ ] ", "\n[\n]\n", "[" + a + "]", "[" + a + "," + b + "]",
      // whitespace of every kind between all tokens, lines counted for the errors after it
      "[\r\n " + a + " ,\t\n" + b + "\n]\n",
      "[ [ \"x\" , \"p0\" , 1 , 2 , \"h\" , \"k\" , \"s\" , \"\" , 3 , 4 , \"\" ] ]",
      "[\n" + a + ",\n" + b + ",\n[\"x\",\"p\",1,2,\"h\",\"k\",\"s\",\"\",3,4]\n]",
      // strings with escapes, UTF-8 and control characters; bad UTF-8
      R"([["a\"b\\c\/d\u00e9\ud83d\ude00","p\n",0,0,"","","","",0,0,""]])",
      "[[\"caf\xc3\xa9\",\"p\",0,0,\"\",\"\",\"\",\"\",0,0,\"\"]]",
      "[[\"bad\xc3\",\"p\",0,0,\"\",\"\",\"\",\"\",0,0,\"\"]]",
      "[[\"tab\there\",\"p\",0,0,\"\",\"\",\"\",\"\",0,0,\"\"]]",
      R"([["a","p",0,0,"","","","",0,0,"\x"]])", "[" + a + ",[\"unterminated",
      // integers: the largest, one past it, leading zeros, signs, fractions, exponents
      R"([["a","p",18446744073709551615,9999999999999999999,"","","","",0,0,""]])",
      R"([["a","p",18446744073709551616,0,"","","","",0,0,""]])",
      R"([["a","p",00,0,"","","","",0,0,""]])", R"([["a","p",07,0,"","","","",0,0,""]])",
      R"([["a","p",-0,0,"","","","",0,0,""]])", R"([["a","p",1e3,0,"","","","",0,0,""]])",
      R"([["a","p",1.0,0,"","","","",0,0,""]])", R"([["a","p",1x,0,"","","","",0,0,""]])",
      // values of the wrong type and entries of the wrong length or form
      R"([["a","p","0",0,"","","","",0,0,""]])", R"([["a",null,0,0,"","","","",0,0,""]])",
      R"([["a","p",0,0,"","","","",0,0]])", R"([["a","p",0,0,"","","","",0,0,"",""]])",
      R"([{"name":"a"}])", "[" + a + ",7]", "[[]]", "[[[[[[1]]]]]]",
      // separators, the end of the list and what follows it
      "[" + a + ",]", "[" + a + " " + b + "]", "[" + a + ",," + b + "]", "[" + a, "[" + a + ",",
      "[" + a + "]x", "[" + a + "]\n\n  ]", "[,]", "{}", "", "  ", "\xef\xbb\xbf[]",
      "[" + a + "]\x00"};
  for (const std::string& doc : docs) {
    EXPECT_EQ(parsed(doc), read_strictly(doc)) << doc;
  }
}

// Any byte of a document of several lines changed, dropped or doubled: the same as the reader.
TEST(ParseShard, GivesWhatTheJsonReaderGivesForDamagedDocuments) {
  std::string doc = "[\n";
  for (int i = 0; i < 40; ++i) doc += entry_json(i) + (i + 1 < 40 ? ",\n" : "\n");
  doc += "]\n";
  ASSERT_EQ(parsed(doc), read_strictly(doc));
  static const char kBytes[] = {'"', '\\', ',', '[', ']',    ' ',    '\n',   '0', '9',
                                '-', '.',  'e', 'a', '\x80', '\x00', '\x1f', 'u'};
  std::mt19937 gen(5);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = doc;
    const std::size_t at = gen() % damaged.size();
    switch (gen() % 3) {
      case 0:
        damaged[at] = kBytes[gen() % sizeof kBytes];
        break;
      case 1:
        damaged.erase(at, 1);
        break;
      default:
        damaged.insert(at, 1, damaged[at]);
    }
    ASSERT_EQ(parsed(damaged), read_strictly(damaged)) << damaged;
  }
}

// A shard long enough for the parse to give its text back as it goes: the entries stay whole, and
// a failure near the end still names its line and column in the whole document, though the text
// before it is gone.
TEST(ParseShard, GivesTheTextBackOnlyBehindWhereItReads) {
  for (const std::string& end : {std::string("\n]\n"), std::string(",\n7\n]\n")}) {
    std::string doc = "[\n";
    for (int i = 0; i < 60000; ++i) doc += (i > 0 ? ",\n" : "") + entry_json(i);
    doc += end;
    const std::string id = shard_id_of(doc);
    Result<ShardText> text = inflate_shard(id, gzip(doc, 1));
    ASSERT_TRUE(text.ok()) << text.error();
    Parsed got;
    std::size_t given_back = 0;
    Status s = parse_shard(
        "s", text->view(), [&](const FileEntryView& e) { got.entries.push_back(copied(e)); },
        [&](std::size_t offset) {
          EXPECT_GE(offset, given_back);
          given_back = offset;
          text->release_before(offset);
        });
    if (!s) got.error = s.error();
    EXPECT_GT(given_back, doc.size() / 2);
    EXPECT_EQ(got, read_strictly(doc));
  }
}

// The buffers a shard is inflated into, each announced before it is made: first what the trailer
// claims, then twice as large while the text does not fit (here the last four bytes are not the
// trailer, so they claim too little).
TEST(InflateShard, AnnouncesEachBufferBeforeItIsMade) {
  const std::string text(5000, 'x');
  std::string file = gzip(text, 6);
  file += std::string("\x10\0\0\0", 4);  // bytes after the member: read as a size of 16
  std::vector<std::size_t> buffers;
  Result<ShardText> got = inflate_shard(shard_id_of(text), file, kMaxShardText,
                                        [&](std::size_t size) { buffers.push_back(size); });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->view(), text);
  EXPECT_EQ(buffers, (std::vector<std::size_t>{64, 128, 256, 512, 1024, 2048, 4096, 8192}));
}

// Once a shard's text is inflated its file's bytes may go (the callback overwrites them here):
// what the text is checked against and what is reported are the same as with the bytes kept.
// A file that fails to inflate never says so.
TEST(InflateShard, ReadsTheFileNoMoreOnceItSaysTheTextIsInflated) {
  const std::string text =
      "[[\"a\",\"p\",0,1,\"" + std::string(64, '0') + "\",\"\",\"\",\"\",0,0,\"\"]]";
  struct Case {
    const char* what;
    std::string id;
    std::string file;
    int calls;  // of the callback
  };
  for (const Case& c :
       std::vector<Case>{{"a good shard", shard_id_of(text), gzip(text, 6), 1},
                         {"another id", shard_id_of("x"), gzip(text, 6), 1},
                         {"no gzip", shard_id_of(text), "not gzip at all", 0},
                         {"a cut member", shard_id_of(text), gzip(text, 6).substr(0, 20), 0}}) {
    const Result<ShardText> kept = inflate_shard(c.id, c.file);
    std::string bytes = c.file;
    int calls = 0;
    const Result<ShardText> got = inflate_shard(c.id, bytes, kMaxShardText, nullptr, [&] {
      ++calls;
      std::fill(bytes.begin(), bytes.end(), '\0');
    });
    EXPECT_EQ(calls, c.calls) << c.what;
    ASSERT_EQ(got.ok(), kept.ok()) << c.what;
    if (got.ok()) {
      EXPECT_EQ(got->view(), kept->view()) << c.what;
    } else {
      EXPECT_EQ(got.error(), kept.error()) << c.what;
    }
  }
}

}  // namespace
}  // namespace vo::vopack
