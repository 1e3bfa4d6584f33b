/*
 * Checks argument lookup and the reply channel on their own, without a shell or a window. The
 * argument tests parse JSON text and compare a value or an error text as a string. The responder
 * test sends its replies into one sink that keeps the latest reply and counts the calls, so a
 * wrong answer and a surplus one both show up.
 */
#include "shell/command.h"

#include <gtest/gtest.h>

#include <optional>

namespace vo::shell {
namespace {

// One lookup and what it must give: the value's text, or the error text.
struct ArgCase {
  const char* json;
  const char* key;
  char kind;  // 'b' boolean, 't' text, 'n' number, 'i' integer, 'j' json
  bool ok;
  const char* expect;  // value as text, or the error text
};

// Makes the lookup that `kind` picks and folds its outcome into text, so one table can hold five
// result types. `ok` keeps a value apart from an error that happens to read the same.
std::string lookup(const CommandArgs& args, const ArgCase& c, bool& ok) {
  auto show = [&ok](auto r, auto fmt) -> std::string {
    ok = r.ok();
    return r ? fmt(*r) : r.error();
  };
  switch (c.kind) {
    case 'b':
      return show(args.boolean(c.key), [](bool v) { return std::string(v ? "true" : "false"); });
    case 't':
      return show(args.text(c.key), [](const std::string& v) { return v; });
    case 'n':
      return show(args.number(c.key), [](double v) { return std::to_string(v); });
    case 'i':
      return show(args.integer(c.key), [](std::int64_t v) { return std::to_string(v); });
    default:
      return show(args.json(c.key), [](const std::string& v) { return v; });
  }
}

TEST(shell_command_args, lookups_take_exactly_the_named_type) {
  // 9223372036854775807 is the largest signed 64-bit value and passes; one more is out of range.
  // Keys are case-sensitive, so `Repair` counts as missing. A null is present but has the wrong
  // type, except for json(), which returns it as text.
  const ArgCase cases[] = {
      {R"({"repair":true})", "repair", 'b', true, "true"},
      {R"({})", "repair", 'b', false, "invalid argument `repair` of command `check`: missing"},
      {R"({"repair":null})", "repair", 'b', false,
       "invalid argument `repair` of command `check`: not a boolean"},
      {R"({"repair":1})", "repair", 'b', false,
       "invalid argument `repair` of command `check`: not a boolean"},
      {R"({"repair":"true"})", "repair", 'b', false,
       "invalid argument `repair` of command `check`: not a boolean"},
      {R"({"Repair":true})", "repair", 'b', false,
       "invalid argument `repair` of command `check`: missing"},
      {R"({"lang":"en","extra":1})", "lang", 't', true, "en"},
      {R"({"lang":5})", "lang", 't', false,
       "invalid argument `lang` of command `check`: not a string"},
      {R"({"rate":1.5})", "rate", 'n', true, "1.500000"},
      {R"({"rate":"1"})", "rate", 'n', false,
       "invalid argument `rate` of command `check`: not a number"},
      {R"({"n":9223372036854775807})", "n", 'i', true, "9223372036854775807"},
      {R"({"n":9223372036854775808})", "n", 'i', false,
       "invalid argument `n` of command `check`: out of range"},
      {R"({"n":-3})", "n", 'i', true, "-3"},
      {R"({"n":2.5})", "n", 'i', false, "invalid argument `n` of command `check`: not an integer"},
      {R"({"v":{"a":[1,null]}})", "v", 'j', true, R"({"a":[1,null]})"},
      {R"({"v":null})", "v", 'j', true, "null"},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " " + c.key);
    auto args = CommandArgs::parse("check", c.json);
    ASSERT_TRUE(args.ok()) << args.error();
    bool ok = false;
    EXPECT_EQ(lookup(*args, c, ok), c.expect);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(shell_command_args, only_a_json_object_is_an_argument_list) {
  // Text after a complete object spoils it too: the last entry holds two values and is refused
  // like the unfinished brace and the empty text.
  for (const char* text : {"[]", "null", "1", "\"x\"", "{", "", "{\"a\":1} {}"}) {
    SCOPED_TRACE(text);
    auto args = CommandArgs::parse("news", text);
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error(), "invalid arguments of command `news`: not a JSON object");
  }
}

TEST(shell_responder, answers_once_and_never_passes_on_broken_json) {
  std::optional<Reply> got;
  int calls = 0;
  auto sink = [&](Reply r) {
    got = std::move(r);
    ++calls;
  };
  {
    // The inner scope destroys the Responder before the calls are counted, so a fallback rejection
    // sent after a used answer would make the count 2.
    Responder r("info", sink);
    EXPECT_TRUE(r.resolve(R"({"a":1})"));
    EXPECT_FALSE(r.reject("late"));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, Reply::success(R"({"a":1})"));

  { Responder("info", sink).resolve("{not json"); }
  EXPECT_EQ(got, Reply::rejection("the command's reply is not JSON"));

  { Responder("play", sink).answer(fail("not ready")); }
  EXPECT_EQ(got, Reply::rejection("not ready"));

  { Responder dropped("news", sink); }
  EXPECT_EQ(got, Reply::rejection(no_reply_text("news")));
  // One call for each of the four responders: resolved, broken JSON, failed and dropped.
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace vo::shell
