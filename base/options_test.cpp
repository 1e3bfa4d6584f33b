/*
 * Runs read_options over environments built as maps, so a case depends on this process only where
 * HOME falls back to the password database. The tables pair each variable name with a pointer to
 * its Options member, and the loops use them to set variables and to look at the fields read back.
 * Text and flag switches have separate tables, and those that need test mode are kept apart from
 * the rest. A table of single cases then covers the reading rules, and a last test covers the test
 * switches with VO_TEST absent.
 */
#include "base/options.h"

#include <gtest/gtest.h>

#include <map>

namespace vo {
namespace {

using Vars = std::map<std::string, std::string>;
using Text = std::optional<std::string> Options::*;
using Flag = bool Options::*;

// A missing name gives null while an empty value gives a pointer to an empty text, which keeps
// "unset" and "set empty" apart. The pointers lead into `vars`, which outlives the call; the
// record returned holds strings of its own, so a temporary map will do.
Options read(const Vars& vars) {
  return read_options([&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

// Every text switch, each with the variable it is read from.
const std::pair<const char*, Text> kTexts[] = {
    {"VO_INSTALL_DIR", &Options::install_dir},
    {"VO_PATCH_BASE", &Options::patch_base},
    {"VO_SITE", &Options::site},
    {"VO_CONTENT_DIR", &Options::content_dir},
    {"APPIMAGE", &Options::appimage},
    {"VO_HD_RATE", &Options::hd_rate},
    {"VO_AUTOPLAY", &Options::autoplay},
    {"VO_GAME_SIZE", &Options::game_size},
};
// Both the own-variable test and the outside-test-mode test loop over this table, so one row
// covers a switch in both modes.
const std::pair<const char*, Text> kTestTexts[] = {
    {"VO_TEST_LOG", &Options::test_log},
    {"VO_TEST_SCRIPT", &Options::test_script},
    {"VO_SNAP", &Options::snap},
    {"VO_SNAP_AT", &Options::snap_at},
    {"VO_TEST_MAP", &Options::test_map},
    {"VO_TEST_HDFILE", &Options::test_hdfile},
    {"VO_TEST_JS", &Options::test_js},
    {"VO_TEST_QUERY", &Options::test_query},
    {"VO_TEST_ASK", &Options::test_ask},
    {"VO_UPDATE_ENDPOINT", &Options::update_endpoint},
    {"VO_ASSET_BASE", &Options::asset_base},
};
// VO_TEST belongs here and not in kTestFlags: it opens test mode itself, so it must read true when
// it is the sole variable set.
const std::pair<const char*, Flag> kFlags[] = {
    {"VO_NO_SELF_UPDATE", &Options::no_self_update},
    {"VO_MUTE", &Options::mute},
    {"VO_FPS60", &Options::fps60},
    {"VO_TEST", &Options::test},
};
// Kept out of kFlags because that loop sets one variable alone, and without VO_TEST these two stay
// false.
const std::pair<const char*, Flag> kTestFlags[] = {
    {"VO_REPAIR", &Options::repair},
    {"VO_TEST_SKIP_ROOM", &Options::skip_room_check},
};

// Each text variable holds its own name after a slash, such as "/VO_SITE", so a field filled from
// the wrong variable shows the wrong name.
TEST(Options, EachSwitchIsReadFromItsOwnVariable) {
  Vars vars{{"VO_TEST", ""}};
  for (const auto& [name, field] : kTexts) vars[name] = std::string("/") + name;
  for (const auto& [name, field] : kTestTexts) vars[name] = std::string("/") + name;
  for (const auto& [name, field] : kTestFlags) vars[name] = "";
  const Options all = read(vars);
  for (const auto& [name, field] : kTexts) EXPECT_EQ(all.*field, std::string("/") + name);
  for (const auto& [name, field] : kTestTexts) EXPECT_EQ(all.*field, std::string("/") + name);
  for (const auto& [name, field] : kTestFlags) EXPECT_TRUE(all.*field) << name;
  // A flag carries no text to tell its source by, so each is read with just its own variable set:
  // a flag tied to another variable would stay false.
  for (const auto& [name, field] : kFlags) {
    EXPECT_EQ(read({{name, ""}}).*field, true) << name;
    EXPECT_EQ(read({}).*field, false) << name;
  }
  const Options none = read({});
  for (const auto& [name, field] : kTexts) EXPECT_EQ(none.*field, std::nullopt) << name;
}

TEST(Options, TheReadingRules) {
  using Field = std::optional<std::string> (*)(const Options&);
  // Lambdas without captures convert to plain function pointers, so top-level fields, fields
  // inside `dirs` and flags all fit the one column type.
  const Field install_dir = [](const Options& o) { return o.install_dir; };
  const Field snap = [](const Options& o) { return o.snap; };
  const Field data_home = [](const Options& o) { return o.dirs.data_home; };
  const Field runtime_dir = [](const Options& o) { return o.dirs.runtime_dir; };
  const Field home = [](const Options& o) { return o.dirs.home; };
  // A flag becomes "set" or none, to be compared with the same optional text as the other fields.
  const Field mute = [](const Options& o) {
    return o.mute ? std::optional<std::string>("set") : std::nullopt;
  };
  const Field repair = [](const Options& o) {
    return o.repair ? std::optional<std::string>("set") : std::nullopt;
  };
  struct Case {
    const char* what;
    Vars vars;
    Field field;
    std::optional<std::string> read;
  };
  // The byte FF occurs in no UTF-8 text, and C3 opens a two-byte sequence that the end of the
  // value cuts short. The last two rows ask password_home() at run time, so they hold for
  // whichever user runs the test.
  const Case cases[] = {
      {"unset", {}, install_dir, std::nullopt},
      {"empty", {{"VO_INSTALL_DIR", ""}}, install_dir, ""},
      {"as given", {{"VO_INSTALL_DIR", " /g/ "}}, install_dir, " /g/ "},
      {"not UTF-8", {{"VO_INSTALL_DIR", "/g\xFF"}}, install_dir, std::nullopt},
      {"a cut UTF-8 sequence", {{"VO_INSTALL_DIR", "/g\xC3"}}, install_dir, std::nullopt},
      {"a switch set empty", {{"VO_MUTE", ""}}, mute, "set"},
      {"a switch not UTF-8", {{"VO_MUTE", "\xFF"}}, mute, std::nullopt},
      {"a test switch outside test mode", {{"VO_SNAP", "/s"}}, snap, std::nullopt},
      {"a test switch, VO_TEST empty", {{"VO_SNAP", "/s"}, {"VO_TEST", ""}}, snap, "/s"},
      {"a test switch, VO_TEST not UTF-8",
       {{"VO_SNAP", "/s"}, {"VO_TEST", "\xFF"}},
       snap,
       std::nullopt},
      {"a test switch not UTF-8", {{"VO_SNAP", "\xFF"}, {"VO_TEST", "1"}}, snap, std::nullopt},
      {"a set test switch outside test mode", {{"VO_REPAIR", ""}}, repair, std::nullopt},
      {"a set test switch in test mode", {{"VO_REPAIR", ""}, {"VO_TEST", ""}}, repair, "set"},
      {"an absolute XDG folder", {{"XDG_DATA_HOME", "/d/"}}, data_home, "/d/"},
      {"a relative XDG folder", {{"XDG_DATA_HOME", "d"}}, data_home, std::nullopt},
      {"an empty XDG folder", {{"XDG_DATA_HOME", ""}}, data_home, std::nullopt},
      {"an XDG folder not UTF-8", {{"XDG_DATA_HOME", "/d\xFF"}}, data_home, std::nullopt},
      {"a relative runtime folder", {{"XDG_RUNTIME_DIR", "run/user/1"}}, runtime_dir, std::nullopt},
      {"the runtime folder", {{"XDG_RUNTIME_DIR", "/run/user/1"}}, runtime_dir, "/run/user/1"},
      {"HOME as given", {{"HOME", "h/"}}, home, "h/"},
      {"HOME empty: the password database", {{"HOME", ""}}, home, password_home()},
      {"HOME unset: the password database", {}, home, password_home()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.field(read(c.vars)), c.read) << c.what;
}

// The flags are set to the empty text, which would count as set in test mode, so their staying
// false is due to the missing VO_TEST alone.
TEST(Options, NoTestSwitchOutsideTestMode) {
  Vars vars;
  for (const auto& [name, field] : kTestTexts) vars[name] = "/x";
  for (const auto& [name, field] : kTestFlags) vars[name] = "";
  const Options options = read(vars);
  EXPECT_FALSE(options.test);
  for (const auto& [name, field] : kTestTexts) EXPECT_EQ(options.*field, std::nullopt) << name;
  for (const auto& [name, field] : kTestFlags) EXPECT_FALSE(options.*field) << name;
}

}  // namespace
}  // namespace vo
