/*
 * Sends the page's commands through a fake shell and its permission check to the real handler,
 * then looks at the reply, the files on disk, the shared flags and standard error. The fixture
 * places the shell's folders and the install folder in a temporary directory, so the uninstall
 * tests delete real files there. Settings, install folder and busy flag are shared between a
 * command and the assertions after it. A test that needs other switches swaps the application
 * state before it sends commands.
 */
#include "app/launcher/commands.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/hd/hd_state.h"
#include "app/launcher/app_state.h"
#include "app/launcher/settings.h"
#include "app/launcher/startup.h"
#include "config/app_context.h"
#include "shell/fake/fake_shell.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

using vo::testing::TempDir;
namespace fs = std::filesystem;

shell::WindowOptions game_window() {
  shell::WindowOptions w;
  w.label = "game";
  w.url = "velmo://velmo.example/oyna";
  return w;
}

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest()
      : context_(build_app_context()),
        shell_(shell_config(context_, Options{})),
        install_(dir_ / "games" / "Velmo Online") {
    // The identifier is the last component of each per-user folder, which is the condition for
    // uninstall_data to remove it.
    const std::string id = context_.bundle_id;
    folders_.config = (dir_ / "config" / id).string();
    folders_.data = (dir_ / "data" / id).string();
    folders_.local_data = folders_.data;
    folders_.cache = (dir_ / "cache" / id).string();
    folders_.resources = (dir_ / "bin").string();
    shell_.set_folders(folders_);
    hd_ = std::make_shared<Hd>(8'000'000);
    // Needs hd_ set first, because the new state takes a share of it.
    use({});
    shell_.set_command_handler([this](shell::Invocation& call) {
      // Counts the calls that got past the shell's permission check, whatever the handler then
      // answers.
      ++calls_;
      return invoke_handler(shell_, call);
    });
    // The launcher window and a game window, both with their pages loaded.
    EXPECT_TRUE(shell_.build_window(launcher_window(shell_.config(), false)));
  }
  // A check a test started ends before the shell it reports to goes.
  ~CommandsTest() override {
    EXPECT_TRUE(shell_.state<AppState>()->threads.close_and_join(std::chrono::seconds(60)));
  }

  // An empty optional means that no reply came, so tests assert the reply before they read its
  // body.
  std::optional<shell::Reply> from_main(const std::string& cmd, const std::string& args = "{}") {
    return shell_.invoke("main", cmd, args);
  }
  // The shared pointer is a temporary, so the reference is good only while the shell holds this
  // state: fetch it again after use().
  AppState& app() { return *shell_.state<AppState>(); }
  // A fresh application state with the record start-up would read from the variables `more` and
  // VO_INSTALL_DIR naming the fixture's install folder. Called before a check starts.
  void use(std::vector<std::pair<const char*, const char*>> more) {
    more.emplace_back("VO_INSTALL_DIR", install_.c_str());
    shell_.manage(std::make_shared<AppState>(hd_, net::HttpClient::create().value(),
                                             vo::testing::options_from(more)));
  }

  // Members are built in this order: shell_ takes its configuration from context_ and install_
  // lies under dir_, so both sources come before their users.
  TempDir dir_;
  AppContext context_;
  shell::FakeShell shell_;
  shell::AppFolders folders_;
  fs::path install_;
  std::shared_ptr<Hd> hd_;
  int calls_ = 0;
};

TEST_F(CommandsTest, InfoIsTheExactRecord) {
  ASSERT_TRUE(update_settings(settings_file(shell_), [](Settings& s) { s.lang = "en"; }));
  auto reply = from_main("info");
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->body : "no reply");
  Info expected = info(shell_);
  // The free space may move while other tests write: compare it apart.
  const auto free_at = reply->body.find(R"("free":)");
  // Has to stop the test: npos + 7 would wrap round to 6 and the number would be read from the
  // wrong place.
  ASSERT_NE(free_at, std::string::npos);
  // The key with its quotes and colon is 7 characters long, and stoull stops at the first
  // non-digit, so "free":123, gives 123.
  expected.free = std::stoull(reply->body.substr(free_at + 7));
  EXPECT_EQ(reply->body, to_json(expected));
  EXPECT_NE(reply->body.find("\"install_dir\":\"" + install_.string() + "\""), std::string::npos);
  EXPECT_NE(reply->body.find(R"("lang":"en","os":"linux","autoplay":false,"free":)"),
            std::string::npos)
      << reply->body;
}

TEST_F(CommandsTest, NamesAndArgumentsAreCheckedBeforeAnyBodyRuns) {
  // Two names that match no command exactly, then a missing argument, a null, values of the wrong
  // type, and last a text under a key that test_log does not take.
  const struct {
    const char* cmd;
    const char* args;
  } refused[] = {
      {"Info", "{}"},
      {"info2", "{}"},
      {"check", "{}"},
      {"check", R"({"repair":null})"},
      {"check", R"({"repair":"yes"})"},
      {"hd_pause", R"({"paused":1})"},
      {"set_lang", R"({"lang":3})"},
      {"uninstall_data", "{}"},
      {"test_log", R"({"message":"x"})"},
  };
  for (const auto& c : refused) {
    auto reply = from_main(c.cmd, c.args);
    ASSERT_TRUE(reply) << c.cmd;
    EXPECT_FALSE(reply->ok) << c.cmd << " " << c.args;
    EXPECT_FALSE(reply->body.empty());
  }
  EXPECT_FALSE(app().busy.load());   // no check started
  EXPECT_FALSE(hd_->paused.load());  // no pause stored
  EXPECT_TRUE(fs::exists(dir_.path()));
  // A successful uninstall asks for exit status 0, so an unset status shows that the refused one
  // did not get that far.
  EXPECT_EQ(shell_.exit_status(), std::nullopt);

  // An extra key is ignored.
  auto lang = from_main("set_lang", R"({"lang":"tr","extra":1})");
  ASSERT_TRUE(lang && lang->ok);
  EXPECT_EQ(load_settings(settings_file(shell_)).lang, "tr");
  auto pause = from_main("hd_pause", R"({"paused":true})");
  ASSERT_TRUE(pause && pause->ok);
  EXPECT_TRUE(hd_->paused.load());
}

TEST_F(CommandsTest, OnlyTheLauncherWindowGetsCommands) {
  // Would be gone if uninstall_data ran for the game window.
  fs::create_directories(install_ / "packs");
  ASSERT_TRUE(shell_.build_window(game_window()));
  const int before = calls_;
  for (const char* cmd : {"info", "uninstall_data"}) {
    auto reply = shell_.invoke("game", cmd, R"({"all":true})");
    EXPECT_TRUE(!reply || !reply->ok) << cmd;
  }
  // A page of another origin in "main" is refused as well.
  auto foreign = shell_.invoke("main", "info", "{}", std::string("https://evil.example/"));
  EXPECT_TRUE(!foreign || !foreign->ok);
  // An unchanged count shows that the shell itself refused the calls, before the handler saw them.
  EXPECT_EQ(calls_, before);
  EXPECT_TRUE(fs::exists(install_ / "packs"));
}

TEST_F(CommandsTest, UninstallRemovesTheGameFilesAndWhatTheIdentifierNames) {
  // One file in each of the two folders the uninstall takes, and one that is not the game's.
  for (const char* f : {"packs/a.vop", "state/current.bin", "notes.txt"}) {
    vo::testing::write_file(install_ / f, "x");
  }
  ASSERT_TRUE(update_settings(settings_file(shell_), [](Settings& s) { s.lang = "en"; }));
  ::testing::internal::CaptureStderr();
  auto reply = from_main("uninstall_data", R"({"all":false})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_FALSE(fs::exists(install_ / "packs"));
  EXPECT_FALSE(fs::exists(install_ / "state"));
  EXPECT_TRUE(fs::exists(install_ / "notes.txt"));  // other files and the folder stay
  EXPECT_TRUE(fs::exists(settings_file(shell_)));   // the settings stay
  EXPECT_EQ(err, "uninstall: removed the game files in " + install_.string() + "\n");
  EXPECT_EQ(shell_.exit_status(), 0);
  // Busy from now on: nothing runs after an uninstall but the exit.
  auto again = from_main("uninstall_data", R"({"all":true})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "busy");
  EXPECT_TRUE(app().busy.load());
  EXPECT_TRUE(hd_->stop.load());
}

TEST_F(CommandsTest, UninstallAllRemovesTheUserFoldersButNeverMore) {
  // local_data is the same folder as data, so three files cover all the per-user folders.
  for (const std::string* f : {&folders_.config, &folders_.data, &folders_.cache}) {
    vo::testing::write_file(fs::path(*f) / "file", "x");
  }
  vo::testing::write_file(install_ / "packs/a.vop", "x");
  ::testing::internal::CaptureStderr();
  auto reply = from_main("uninstall_data", R"({"all":true})");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_FALSE(fs::exists(folders_.config));
  EXPECT_FALSE(fs::exists(folders_.data));
  EXPECT_FALSE(fs::exists(folders_.cache));
  EXPECT_FALSE(fs::exists(install_));  // empty once packs/ went
  // Only the folder named by the identifier goes, not its parent.
  EXPECT_TRUE(fs::exists(dir_ / "config"));

  // A folder that the identifier does not name is never removed.
  shell::AppFolders odd = folders_;
  odd.config = (dir_ / "config").string();
  // config now ends in "config" and drops out; data and local_data are one path and count once,
  // which leaves data and cache: 2.
  EXPECT_EQ(removable_user_folders(odd, context_.bundle_id).size(), 2u);
  // A path with a trailing slash has an empty last component, which an empty identifier would
  // otherwise match.
  EXPECT_TRUE(removable_user_folders(folders_, "").empty());
}

TEST_F(CommandsTest, UninstallIsRefusedWhileTheGameRunsOrACheckRuns) {
  ASSERT_TRUE(shell_.build_window(game_window()));
  auto while_game = from_main("uninstall_data", R"({"all":true})");
  ASSERT_TRUE(while_game);
  EXPECT_EQ(while_game->body, "busy");
  // A refusal because of the game window must not leave the flag set, or later checks would be
  // turned away.
  EXPECT_FALSE(app().busy.load());
  // With the window gone, the next refusal can only come from the flag.
  ASSERT_TRUE(shell_.close("game"));
  app().busy = true;
  auto while_busy = from_main("uninstall_data", R"({"all":true})");
  EXPECT_EQ(while_busy->body, "busy");
  EXPECT_FALSE(hd_->stop.load());
}

TEST_F(CommandsTest, CheckTakesTheBusyFlagOnce) {
  // A version server that holds its answer until the second check has been asked for, so the
  // first is still running then; then 404, which ends the check as nothing is installed.
  TempDir tree;
  vo::testing::FakePatchServer server(tree.path());
  server.set_rule("/latest.json", R"({"gate": "latest", "status": 404})");
  use({{"VO_PATCH_BASE", server.base_url().c_str()}, {"VO_CONTENT_DIR", nullptr}});
  ::testing::internal::CaptureStderr();
  auto first = from_main("check", R"({"repair":false})");
  auto second = from_main("check", R"({"repair":false})");
  // Opened before the assertions: a failed one leaves the test, and the check's thread would still
  // be held at the gate while the fixture waits to join it.
  server.control("POST", "open", R"({"gate": "latest"})");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "true");
  EXPECT_EQ(second->body, "false");
  (void)vo::testing::eventually([&] { return !app().busy.load(); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The result of the wait is dropped, so this is where a check that never ended shows up.
  EXPECT_FALSE(app().busy.load());
  EXPECT_FALSE(hd_->stop.load());
  EXPECT_EQ(err, "patch: error offline: version server: latest.json: HTTP 404\n");
  const auto events = shell_.emitted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "patch");
  EXPECT_NE(events.back().payload.find(R"("phase":"error")"), std::string::npos);
}

TEST_F(CommandsTest, TestLogWritesOnlyInTestMode) {
  ::testing::internal::CaptureStderr();
  test_log(shell_, "quiet");
  {
    // The variable is set but empty: its presence alone turns test mode on.
    use({{"VO_TEST", ""}});
    // The line break must come out as a backslash and an n, so that a message cannot start a log
    // line of its own; quotes and backslashes pass unchanged.
    test_log(shell_, "shown {\"a\":\"b\\\\c\"}\nforged line");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ui: shown {\"a\":\"b\\\\c\"}\\nforged line\n");
}

}  // namespace
}  // namespace vo
