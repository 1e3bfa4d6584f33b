/*
 * Checks the update document reader against whole JSON texts, both accepted and refused. The
 * helper document() builds a valid object and changes one member or appends more, so each refusal
 * has a single cause. The expected errors include column numbers that depend on the byte lengths
 * of the helper's members: a longer URL or signature shifts them.
 */
#include "app/update/update_document.h"

#include <gtest/gtest.h>

#include <string>

namespace vo::update {
namespace {

const std::string kSha(64, 'a');
// Each \\n is a backslash and an "n" here, the JSON escape for a newline; the reader turns it into
// a real one, which ReadsEveryField expects.
const std::string kSig = "untrusted comment: x\\nRUQ=\\ntrusted comment: t\\nAA==\\n";

// A valid document with member `replace` (a key) given `value` instead, or left out when `value`
// is empty; `extra` is appended as further members.
std::string document(const std::string& replace = "", const std::string& value = "",
                     const std::string& extra = "") {
  // The values are raw JSON with their own quotes, so a case can put in a number or another wrong
  // type.
  const std::pair<std::string, std::string> members[] = {
      {"version", R"("0.3.0")"},
      {"url", R"("https://cdn.velmo.example/desktop/launcher/velmo-launcher-0.3.0")"},
      {"sha256", "\"" + kSha + "\""},
      {"size", "1234"},
      {"signature", "\"" + kSig + "\""},
  };
  std::string out = "{";
  for (const auto& [key, v] : members) {
    const std::string& text = key == replace ? value : v;
    // An empty JSON string is the two characters "" and so is still written; only an empty C++
    // string drops the member.
    if (text.empty()) continue;
    // The length exceeds 1 once a member follows the brace, so dropping the first one leaves no
    // leading comma.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + text;
  }
  // At most one member can be dropped, so there is one before this comma.
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

TEST(UpdateDocument, ReadsEveryField) {
  // The empty `replace` matches no key, so the five members keep their values; the unknown keys,
  // one with a nested value, must be skipped.
  auto d = read_update_document(document("", "", R"("notes":"Yeni harita","future":[1,{}])"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->version, "0.3.0");
  EXPECT_EQ(d->url, "https://cdn.velmo.example/desktop/launcher/velmo-launcher-0.3.0");
  EXPECT_EQ(d->sha256, kSha);
  EXPECT_EQ(d->size, 1234u);
  EXPECT_EQ(d->signature, "untrusted comment: x\nRUQ=\ntrusted comment: t\nAA==\n");
  // Plain http is the updater's decision; the reader takes any absolute http(s) address.
  EXPECT_TRUE(read_update_document(document("url", R"("http://127.0.0.1:8/l")")));
}

TEST(UpdateDocument, RefusesWhatIsMalformed) {
  struct Case {
    std::string text;
    std::string error;
  };
  // 512 * 1024 * 1024, written out so that a changed limit shows up here.
  const std::string digits = "size must be between 1 and 536870912 bytes";
  // The earlier cases fail in the JSON reader and carry a position: 174 bytes precede the size
  // value, so a wrong type there is reported at column 175. From "0.3.0-beta" on the JSON is well
  // formed and the value checks answer, without a position.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[\"0.3.0\"]", "invalid type: sequence, expected struct UpdateDocument at line 1 column 1"},
      {"\"0.3.0\"",
       "invalid type: string \"0.3.0\", expected struct UpdateDocument at line 1 "
       "column 1"},
      {document("sha256"), "missing field `sha256` at line 1 column 172"},
      {document("", "", R"("size":5)"), "duplicate field `size` at line 1 column 256"},
      {document() + "x", "trailing characters at line 1 column 249"},
      {document("size", "\"1234\""),
       "invalid type: string \"1234\", expected u64 at line 1 column 175"},
      {document("size", "-1"), "invalid value: integer `-1`, expected u64 at line 1 column 175"},
      {document("size", "12.5"),
       "invalid type: floating point `12.5`, expected u64 at line 1 column 175"},
      {document("version", "3"),
       "invalid type: integer `3`, expected a string at line 1 column 12"},
      {document("version", R"("0.3.0-beta")"),
       "version \"0.3.0-beta\" is not a dotted version number such as 1.2.3"},
      {document("version", R"("")"), "version \"\" is not a dotted version number such as 1.2.3"},
      {document("url", R"("/desktop/launcher/l")"), "url must be an absolute http or https URL"},
      {document("url", R"("https:///l")"), "url must be an absolute http or https URL"},
      {document("url", R"("file:///usr/bin/l")"), "url must be an absolute http or https URL"},
      {document("sha256", "\"" + std::string(64, 'A') + "\""),
       "sha256 must be 64 lowercase hexadecimal digits"},
      {document("sha256", "\"" + std::string(63, 'a') + "\""),
       "sha256 must be 64 lowercase hexadecimal digits"},
      {document("size", "0"), digits},
      {document("size", "536870913"), digits},
      {document("signature", R"("")"), "signature must not be empty"},
  };
  for (const Case& c : cases) {
    auto d = read_update_document(c.text);
    // Stops at the first text that is wrongly accepted, since there would be no error to compare.
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error(), c.error) << c.text;
  }
  // The limit itself is accepted; one byte more is refused above.
  EXPECT_TRUE(read_update_document(document("size", "536870912")));
}

}  // namespace
}  // namespace vo::update
