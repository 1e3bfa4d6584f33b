/*
 * Compares complete output texts, so separators, indentation, key order and number forms are
 * checked together. The same call sequence is run in both styles, and a table covers top-level
 * values and empty containers.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vo::json {
namespace {

// One document of every shape, written in both styles.
std::string document(Writer::Style style) {
  Writer w(style);
  // Integer arguments carry explicit types because a plain int would be ambiguous between the
  // number() overloads. 1 << 64 is 18446744073709551616, one more than a 64-bit integer can hold.
  w.begin_object()
      .key("name")
      .string("a\"b\n")
      .key("size")
      .number(std::uint64_t{18446744073709551615u})
      .key("mtime")
      .number(static_cast<unsigned __int128>(1) << 64)
      .key("speed")
      .number(8.0)
      .key("inf")
      .number(std::numeric_limits<double>::infinity())
      .key("ok")
      .boolean(true)
      .key("none")
      .null()
      .key("empty")
      .begin_object()
      .end_object()
      .key("list")
      .begin_array()
      .number(std::uint64_t{1})
      .begin_array()
      .end_array()
      .string_or_null(std::nullopt)
      .number_or_null(2.5)
      .end_array()
      .end_object();
  // std::move selects the text() overload that moves the string out of the writer.
  return std::move(w).text();
}

TEST(JsonWriterTest, CompactAndPrettyKeepTheKeysInWrittenOrder) {
  EXPECT_EQ(document(Writer::Style::kCompact),
            R"({"name":"a\"b\n","size":18446744073709551615,"mtime":18446744073709551616,)"
            R"("speed":8.0,"inf":null,"ok":true,"none":null,"empty":{},"list":[1,[],null,2.5]})");
  // Empty containers stay on one line, while items of the nested list are indented by 2 * 2 = 4
  // spaces.
  EXPECT_EQ(document(Writer::Style::kPretty),
            "{\n"
            "  \"name\": \"a\\\"b\\n\",\n"
            "  \"size\": 18446744073709551615,\n"
            "  \"mtime\": 18446744073709551616,\n"
            "  \"speed\": 8.0,\n"
            "  \"inf\": null,\n"
            "  \"ok\": true,\n"
            "  \"none\": null,\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    null,\n"
            "    2.5\n"
            "  ]\n"
            "}");
}

TEST(JsonWriterTest, TopLevelValuesAndEmptyContainers) {
  // Lambdas without captures convert to this function pointer type. Each returns a std::string by
  // value, copied before its temporary Writer is destroyed.
  const struct {
    std::string (*write)();
    const char* json;
  } cases[] = {
      {[] { return Writer().begin_array().end_array().text(); }, "[]"},
      {[] { return Writer(Writer::Style::kPretty).begin_object().end_object().text(); }, "{}"},
      {[] { return Writer().string("x").text(); }, R"("x")"},
      {[] { return Writer().number(std::nan("")).text(); }, "null"},
      {[] { return Writer().begin_array().string("a").string("b").end_array().text(); },
       R"(["a","b"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.json);
}

}  // namespace
}  // namespace vo::json
