/*
 * Checks the settings record from text to disk and back, the choice of install folder, the private
 * temporary folder and the start-up HD rate. Tests that touch settings files work in a TempDir,
 * and several run in steps where a file saved early decides what later steps see. Table-driven
 * cases carry the input as the failure message, so a failing row names itself. The folder tests
 * build an Options record from chosen variables, except the temporary-folder one, which changes
 * TMPDIR itself.
 */
#include "app/launcher/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "app/launcher/hd_rate.h"
#include "base/text.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using vo::testing::options_from;
using vo::testing::ScopedEnv;
using vo::testing::TempDir;

TEST(SettingsTest, ReadFormsAndWhatMakesAFileUnreadable) {
  const std::optional<std::string> none;
  const struct {
    const char* text;
    std::optional<Settings> want;
  } cases[] = {
      {R"({"lang":"tr"})", Settings{none, "tr", std::nullopt}},
      {R"({"hd_rate_mb":1.5,"other":{"x":[1]},"install_dir":"/g"})", Settings{"/g", none, 1.5}},
      {R"({"install_dir":null,"lang":null,"hd_rate_mb":null})", Settings{}},
      {R"( ["/g", null, 2] )", Settings{"/g", none, 2.0}},
      {R"({"hd_rate_mb":1e3})", Settings{none, none, 1000.0}},
      // Every JSON number is one: beyond a double's range it reads as zero or infinity, and the
      // folder and language are not lost with it.
      {R"({"install_dir":"/g","lang":"tr","hd_rate_mb":1e-400})", Settings{"/g", "tr", 0.0}},
      {R"({"install_dir":"/g","hd_rate_mb":1e400})",
       Settings{"/g", none, std::numeric_limits<double>::infinity()}},
      {R"({"lang":"tr","lang":"en"})", std::nullopt},
      {R"({"other":1,"other":2})", std::nullopt},
      {R"({"hd_rate_mb":"2"})", std::nullopt},
      {R"({"lang":3})", std::nullopt},
      {R"({"lang":"tr"} x)", std::nullopt},
      {R"(["/g", null])", std::nullopt},
      {R"(["/g", null, 1, 2])", std::nullopt},
      {"", std::nullopt},
      {"\"just text\"", std::nullopt},
  };
  // Both sides are optionals, so the all-null row, which wants an engaged but empty Settings,
  // would fail on nullopt. load_settings folds those two results into one, so the difference shows
  // only here.
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.want) << c.text;
}

TEST(SettingsTest, WrittenFormIsExact) {
  EXPECT_EQ(settings_to_json(Settings{"/home/u/Velmo Online", std::nullopt, std::nullopt}),
            "{\n  \"install_dir\": \"/home/u/Velmo Online\",\n  \"lang\": null,\n"
            "  \"hd_rate_mb\": null\n}");
  EXPECT_EQ(settings_to_json(Settings{"a\"b\\c\n\x01", "tr", 8.0}),
            "{\n  \"install_dir\": \"a\\\"b\\\\c\\n\\u0001\",\n  \"lang\": \"tr\",\n"
            "  \"hd_rate_mb\": 8.0\n}");
  // JSON has no infinity, so the rate is written as null: a rate read from 1e400 would be absent
  // after a save and reload.
  EXPECT_EQ(settings_to_json(Settings{std::nullopt, std::nullopt, INFINITY}),
            "{\n  \"install_dir\": null,\n  \"lang\": null,\n  \"hd_rate_mb\": null\n}");
  // What is written reads back the same.
  const Settings s{"/x", "en", 2.75};
  // 2.75 is exact in binary, so comparing the doubles with == is sound.
  EXPECT_EQ(parse_settings(settings_to_json(s)), s);
}

TEST(SettingsTest, UpdateKeepsTheOtherFieldsAndUnreadableFilesReadEmpty) {
  TempDir dir;
  const auto path = dir / "cfg" / "settings.json";
  EXPECT_EQ(load_settings(path), Settings{});
  // Nothing here creates "cfg", so the first save must also make the parent folder.
  ASSERT_TRUE(update_settings(path, [](Settings& s) { s.install_dir = "/games"; }));
  // Each update loads the file anew, which is how install_dir survives a change that sets only
  // lang.
  ASSERT_TRUE(update_settings(path, [](Settings& s) { s.lang = "en"; }));
  EXPECT_EQ(load_settings(path), (Settings{"/games", "en", std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(dir / "cfg" / "settings.tmp"));
  // An update after this would start from an empty record and save just the field it sets.
  vo::testing::write_file(path, "{broken");
  EXPECT_EQ(load_settings(path), Settings{});
}

// A settings.json that is a link to an endless device, a FIFO or an oversized file reads as
// unreadable, at once; a link to a regular file is read.
TEST(SettingsTest, OnlyARegularFileOfSettingsSizeIsRead) {
  TempDir dir;
  const auto path = dir / "settings.json";
  const std::string good = R"({"lang":"tr"})";
  vo::testing::write_file(dir / "real.json", good);
  // The 2 MiB case is valid JSON followed by spaces, so only the size limit of 1 MiB can refuse
  // it.
  const struct {
    const char* what;
    std::function<void()> make;
    Settings want;
  } cases[] = {
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }, {}},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, {}},
      {"a file of 2 MiB",
       [&] { vo::testing::write_file(path, good + std::string(2 << 20, ' ')); },
       {}},
      {"a link to a regular file",
       [&] { std::filesystem::create_symlink(dir / "real.json", path); },
       {std::nullopt, "tr", std::nullopt}},
  };
  for (const auto& c : cases) {
    // Removes the link itself, not its target, so real.json outlives the loop; with nothing there
    // yet, as on the first pass, it does no harm.
    std::filesystem::remove(path);
    c.make();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load_settings(path), c.want) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
  }
}

TEST(InstallDirTest, TextFileIsUtf16WithAByteOrderMark) {
  // The length is given because the text holds NUL bytes, at which a plain literal would end: 2
  // mark bytes plus 2 units of 2 bytes make 6.
  EXPECT_EQ(install_dir_txt_bytes("/a"), std::string("\xFF\xFE/\0a\0", 6));
  // U+1F600 as a surrogate pair; é as one unit; an ill-formed byte as U+FFFD.
  EXPECT_EQ(install_dir_txt_bytes("\xF0\x9F\x98\x80\xC3\xA9\xFF"),
            std::string("\xFF\xFE\x3D\xD8\x00\xDE\xE9\x00\xFD\xFF", 10));
  TempDir dir;
  write_install_dir_txt(dir / "settings.json", "/g");
  EXPECT_EQ(vo::testing::read_file(dir / "install_dir.txt"), std::string("\xFF\xFE/\0g\0", 6));
}

TEST(InstallDirTest, EnvironmentThenSettingsThenDefault) {
  TempDir dir;
  const auto settings = dir / "settings.json";
  const std::string xdg = (dir.path() / "data").string();
  // The record start-up would read with XDG_DATA_HOME and `install_dir` as VO_INSTALL_DIR.
  auto with = [&xdg](const char* install_dir) {
    return options_from({{"XDG_DATA_HOME", xdg.c_str()}, {"VO_INSTALL_DIR", install_dir}});
  };
  {
    // No settings file exists yet, so this first answer is the default. The blocks below rely on
    // the "/saved" left at the end of this one.
    const Options unset = with(nullptr);
    EXPECT_EQ(resolve_install_dir(settings, unset), dir / "data" / "Velmo Online");
    // An empty or relative folder in the file is no choice: the store never lands in the
    // process's working folder.
    for (const char* relative : {"", "games/Velmo", "."}) {
      ASSERT_TRUE(update_settings(settings, [&](Settings& s) { s.install_dir = relative; }));
      EXPECT_EQ(resolve_install_dir(settings, unset), dir / "data" / "Velmo Online") << relative;
    }
    ASSERT_TRUE(update_settings(settings, [](Settings& s) { s.install_dir = "/saved"; }));
    EXPECT_EQ(resolve_install_dir(settings, unset), "/saved");
  }
  {
    const Options set = with("/from-env");
    EXPECT_EQ(resolve_install_dir(settings, set), "/from-env");
  }
  {
    // Being set is what counts for the variable, not its content, so an empty value still beats
    // "/saved", unlike an empty folder in the file.
    const Options empty = with("");
    EXPECT_EQ(resolve_install_dir(settings, empty), "");
  }
  {
    const Options bad = with("\xFF");  // not UTF-8: counts as unset
    EXPECT_EQ(resolve_install_dir(settings, bad), "/saved");
  }
}

TEST(InstallDirTest, PrivateTemporaryFolderIsOursAlone) {
  const auto dir = private_temp_dir();
  struct stat st;
  // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  // A planted symbolic link under the expected name is not followed.
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const auto planted = tmp / ("velmo-online-" + std::to_string(::getuid()));
  std::filesystem::create_directory(tmp / "elsewhere");
  // mkdir fails on the existing link and lstat then sees a link, not a folder, so the call falls
  // through to a freshly made name.
  std::filesystem::create_directory_symlink(tmp / "elsewhere", planted);
  const auto chosen = private_temp_dir();
  EXPECT_NE(chosen, planted);
  EXPECT_EQ(private_temp_dir(), chosen);  // the same fresh folder for the rest of the process
  ASSERT_EQ(::lstat(chosen.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(HdRateTest, StartupRateGrammar) {
  const std::uint64_t max = ~std::uint64_t{0};
  // Rates are megabytes times 1,000,000, held between 0 and the largest 64-bit value; unset or
  // malformed text gives 8,000,000. 18446744073709.551616 comes to exactly 2^64, one past the
  // maximum, and 1 with 500 zeros and e-100 is 1e400, beyond a double, so both give the maximum.
  const struct {
    std::optional<std::string> variable;
    std::uint64_t rate;
  } cases[] = {
      {std::nullopt, 8'000'000},
      {"2.5", 2'500'000},
      {"0", 0},
      {"-3", 0},
      {"1e3", 1'000'000'000},
      {"inf", max},
      {"-Infinity", 0},
      {"NaN", 0},
      {"18446744073709.551616", max},
      {"+1", 1'000'000},
      {".5", 500'000},
      {"5.", 5'000'000},
      {"1e400", max},
      {"1e-400", 0},
      {"0." + std::string(400, '0') + "1", 0},
      {"1" + std::string(500, '0') + "e-100", max},
      {"--1", 8'000'000},
      {"+-1", 8'000'000},
      {"abc", 8'000'000},
      {" 2", 8'000'000},
      {"2 ", 8'000'000},
      {"", 8'000'000},
      {"1e", 8'000'000},
      {"0x10", 8'000'000},
      {".", 8'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup_hd_rate(c.variable), c.rate) << c.variable.value_or("<unset>");
  }
  EXPECT_EQ(hd_rate_from_mb(1.5), 1'500'000u);
  EXPECT_EQ(hd_rate_from_mb(-0.5), 0u);
}

}  // namespace
}  // namespace vo
