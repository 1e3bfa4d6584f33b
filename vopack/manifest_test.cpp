/*
 * Checks that read_top and read_latest take a document in object or array form and refuse anything
 * inexact with a fixed error text. The manifest texts are assembled from one table of valid
 * members: helpers join them as an object or an array, or swap a single member, so a case differs
 * from a valid document in one place. Table-driven tests pass the text to a reader and compare
 * only the start of the error. The order of the member table matters, because the array form and
 * the field numbers in the cases both index it.
 */
#include "vopack/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace vo::vopack {
namespace {

// The eleven members of a valid manifest, in declaration order, as object members.
const char* const kTopMembers[] = {
    R"("format":3)",
    R"("seq":7)",
    R"("build":"b7")",
    R"("created":"2026-12-01")",
    R"("live":"https://velmo.example")",
    R"("asset_base":"https://cdn.velmo.example/assets")",
    R"("dirs":{"assets/maps2":"s1","a":"s0"})",
    R"("packs":{"base":[100,"aa",""],"hd1":[50,"bb","g1"]})",
    R"("shards":[["0123456789abcdef0123456789abcdef",10]])",
    R"("groups":["g1","g2","g1"])",
    R"("maps":{"1002/remake_n":["g1"]})",
};

// A manifest object with member `skip` left out and `extra` appended.
std::string top_object(int skip = -1, const std::string& extra = "") {
  std::string out = "{";
  for (int i = 0; i < 11; ++i) {
    if (i == skip) continue;
    // A length over 1 means a member already follows the brace. Testing the length instead of i
    // keeps a comma from coming first when member 0 is skipped.
    if (out.size() > 1) out += ",";
    out += kTopMembers[i];
  }
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

// The same manifest as a JSON array, where position alone tells the fields apart, so the values
// must stay in the order in which Top declares them.
std::string top_array() {
  std::string out = "[";
  for (int i = 0; i < 11; ++i) {
    std::string member = kTopMembers[i];
    if (i) out += ',';
    // Cuts at the first colon, which ends the key; later ones belong to the value, as in the URL
    // of "live".
    out += member.substr(member.find(':') + 1);
  }
  return out + "]";
}

// Folds success into the text "ok", so that one expected-text column can hold both accepted and
// refused documents.
std::string top_error(const std::string& text) {
  auto r = read_top(text);
  return r ? "ok" : r.error();
}

TEST(ManifestTest, ObjectFormReadsEveryField) {
  auto top = read_top(top_object());
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->format, 3u);
  EXPECT_EQ(top->seq, 7u);
  EXPECT_EQ(top->build, "b7");
  EXPECT_EQ(top->live, "https://velmo.example");
  ASSERT_EQ(top->dirs.size(), 2u);
  // The text lists "assets/maps2" first; "a" is a prefix of it and so sorts before it.
  EXPECT_EQ(top->dirs.begin()->first, "a");  // ordered by key bytes
  EXPECT_EQ(top->packs.at("hd1"), (PackInfo{50, "bb", "g1"}));
  ASSERT_EQ(top->shards.size(), 1u);
  EXPECT_EQ(top->shards[0], (ShardRef{"0123456789abcdef0123456789abcdef", 10}));
  EXPECT_EQ(top->groups, (std::vector<std::string>{"g1", "g2", "g1"}));
  EXPECT_EQ(top->maps.at("1002/remake_n"), std::vector<std::string>{"g1"});
}

TEST(ManifestTest, ArrayFormAndUnknownKeysReadTheSame) {
  auto object = read_top(top_object());
  auto array = read_top(top_array());
  auto extra = read_top(top_object(-1, R"("future":{"nested":[1,{"x":null}]})"));
  // Stops the test here if a read failed, since the comparisons below dereference all three
  // results.
  ASSERT_TRUE(object && array && extra);
  EXPECT_EQ(*array, *object);
  EXPECT_EQ(*extra, *object);
}

// A valid manifest object in which member `field` is replaced by `value` (packs fixed up).
std::string with_field(int field, const std::string& value) {
  std::string members[11];
  for (int i = 0; i < 11; ++i) members[i] = kTopMembers[i];
  // The name keeps its JSON quotes, so it can be joined to the new value as it is.
  std::string name = members[field].substr(0, members[field].find(':'));
  // Only a C++ empty string drops the member. A value of two quote characters is not empty and
  // gives the member an empty JSON string.
  members[field] = value.empty() ? "" : name + ":" + value;
  std::string out = "{";
  for (auto& m : members) {
    if (m.empty()) continue;
    if (out.size() > 1) out += ",";
    out += m;
  }
  return out + "}";
}

// The first number is an index into kTopMembers. 4294967296 is 2^32, one past the largest u32:
// format (0) and a shard's count (8) refuse it, while the 64-bit seq (1) takes it. A tuple that is
// too short reports its length, but one that is too long reports trailing characters.
TEST(ManifestTest, FieldTypesAreExact) {
  struct Case {
    int field;
    const char* value;  // "" leaves the field out
    const char* want_prefix;
  };
  const Case cases[] = {
      {0, "3", "ok"},
      {0, "3.0", "invalid type: floating point `3.0`, expected u32"},
      {0, "\"3\"", "invalid type: string \"3\", expected u32"},
      {0, "-3", "invalid value: integer `-3`, expected u32"},
      {0, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {1, "4294967296", "ok"},
      {1, "", "missing field `seq`"},
      {10, "", "missing field `maps`"},
      {2, "null", "invalid type: null, expected a string"},
      {3, "null", "invalid type: null, expected a string"},
      {4, "null", "invalid type: null, expected a string"},
      {5, "null", "invalid type: null, expected a string"},
      {2, "\"\"", "ok"},
      {5, "\"\"", "ok"},
      {9, "[\"g\",3]", "invalid type: integer `3`, expected a string"},
      {10, "{\"m\":\"g\"}", "invalid type: string \"g\", expected a sequence"},
      {6, "[]", "invalid type: sequence, expected a map"},
      {7, R"({"p":{"size":1}})", "invalid type: map, expected tuple struct PackInfo"},
      {7, R"({"p":[1,"a"]})", "invalid length 2, expected tuple struct PackInfo with 3 elements"},
      {7, R"({"p":[1,"a","",""]})", "trailing characters"},
      {7, R"({"p":[1,"a","",]})", "trailing comma"},
      {8, R"([["x",4294967296]])", "invalid value: integer `4294967296`, expected u32"},
      {8, R"([["x"]])", "invalid length 1, expected tuple struct ShardRef with 2 elements"},
      {8, R"({"x":1})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    std::string got = top_error(with_field(c.field, c.value));
    // Cuts the result to the length of the expected text, so whatever the reader adds after it is
    // not pinned down. A shorter result stays whole and fails.
    EXPECT_EQ(got.substr(0, std::string(c.want_prefix).size()), c.want_prefix)
        << "field " << c.field << " = " << c.value << "\n=> " << got;
  }
}

// A repeated struct field is an error, unlike a repeated key in a map member such as packs, where
// the later entry wins.
TEST(ManifestTest, StructFormsRefuseRepeatsAndWrongShapes) {
  struct Case {
    std::string text;
    const char* want_prefix;
  };
  // Inserting at size() - 1 puts the text just before the closing bracket: ",1" makes a twelfth
  // element, "," a dangling comma.
  const Case cases[] = {
      {top_object(-1, R"("seq":8)"), "duplicate field `seq`"},
      {"[3,7]", "invalid length 2, expected struct Top with 11 elements"},
      {top_array().insert(top_array().size() - 1, ",1"), "trailing characters"},
      {top_array().insert(top_array().size() - 1, ","), "trailing comma"},
      {"\"top\"", "invalid type: string \"top\", expected struct Top"},
  };
  for (const auto& c : cases) {
    std::string got = top_error(c.text);
    EXPECT_EQ(got.substr(0, std::string(c.want_prefix).size()), c.want_prefix) << c.text;
  }
  // A repeated map key keeps the later value; a repeated list entry is kept.
  auto top = read_top(with_field(7, R"({"p":[1,"a",""],"p":[2,"b","g2"]})"));
  ASSERT_TRUE(top) << top.error();
  ASSERT_EQ(top->packs.size(), 1u);
  EXPECT_EQ(top->packs.at("p"), (PackInfo{2, "b", "g2"}));
  EXPECT_EQ(top->groups.size(), 3u);
}

TEST(ManifestTest, OnlyWhitespaceMayFollowTheDocument) {
  // Format is already 3, so this is the valid manifest unchanged.
  const std::string doc = with_field(0, "3");
  EXPECT_TRUE(read_top(doc + " \t\r\n"));
  // 19 is the length of the expected text, as 25 is below.
  EXPECT_EQ(top_error(doc + "{}").substr(0, 19), "trailing characters");
  EXPECT_EQ(top_error(doc + "x").substr(0, 19), "trailing characters");
  EXPECT_EQ(top_error("").substr(0, 25), "EOF while parsing a value");
}

TEST(ManifestTest, LatestNeedsAllSixFields) {
  const std::string good =
      R"({"format":1,"seq":9,"build":"b9","manifest":"m/9.json","sig":"m/9.json.minisig","size":5})";
  auto latest = read_latest(good);
  ASSERT_TRUE(latest) << latest.error();
  // Compares all six fields at once, so a value read into the wrong field shows up here.
  EXPECT_EQ(*latest, (Latest{1, 9, "b9", "m/9.json", "m/9.json.minisig", 5}));
  auto array = read_latest(R"([1,9,"b9","m/9.json","m/9.json.minisig",5])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *latest);

  struct Case {
    const char* text;
    const char* want_prefix;
  };
  // A short object names the field it lacks; a short array has no names and can only report its
  // length.
  const Case cases[] = {
      {R"({"format":1,"seq":9,"build":"b9","manifest":"m","sig":"s"})", "missing field `size`"},
      {R"({"seq":9,"build":"b9","manifest":"m","sig":"s","size":1})", "missing field `format`"},
      {R"([1,9,"b9","m","s"])", "invalid length 5, expected struct Latest with 6 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct Latest"},
  };
  for (const auto& c : cases) {
    auto r = read_latest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().substr(0, std::string(c.want_prefix).size()), c.want_prefix) << r.error();
  }
}

}  // namespace
}  // namespace vo::vopack
