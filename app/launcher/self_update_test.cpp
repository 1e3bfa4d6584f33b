#include "app/launcher/self_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/hd/hd_state.h"
#include "app/launcher/app_state.h"
#include "app/launcher/startup.h"
#include "app/update/updater_config.h"
#include "deploy/deployment.h"
#include "shell/fake/fake_shell.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"
#include "tools/keytool/testing.h"

namespace vo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vo::testing::options_from;
using vo::testing::read_file;
using vo::testing::shell_quote;
using vo::testing::TempDir;
using vo::testing::write_file;

// The launcher's content before an update; finding exactly these bytes afterwards shows that
// nothing was installed.
constexpr const char* kOld = "#!/bin/sh\necho 0.2.0\n";
// Serves both as the file's place below the server's folder and as its path in the URL, so the two
// must stay the same.
constexpr const char* kFilePath = "files/velmo-launcher-9.9.9";

// The task on the fake shell against an update server: the launcher copy at bin/velmo-launcher,
// the offered one at files/, its document where the endpoint points.
class SelfUpdateTest : public ::testing::Test {
 public:
  SelfUpdateTest()
      : exe_(dir_ / "bin" / "velmo-launcher"),
        srv_(dir_ / "srv"),
        doc_(srv_ / ("desktop/launcher/linux-" + update::update_arch() + ".json")),
        new_bytes_(vo::testing::pattern_bytes(100 * 1024, 3)),
        server_(srv_) {
    write_file(exe_, kOld);
    fs::permissions(exe_, fs::perms(0755));
    write_file(srv_ / kFilePath, new_bytes_);
    publish("9.9.9");
    app_ =
        std::make_shared<AppState>(std::make_shared<Hd>(0), *net::HttpClient::create(), Options{});
    // The task finds busy and the stop signal through the shell, so the state must be managed
    // before any run.
    shell_.manage(app_);
    update_pending().store(false);
    job_.plugins = {{"updater",
                     {{"endpoints", {server_.url("desktop/launcher/{{target}}-{{arch}}.json")}},
                      {"pubkey", std::string(vo::deployment::update_public_key())},
                      {"dangerousInsecureTransportProtocol", true}}}};
    job_.running_version = "0.2.0";
    job_.executable = exe_;
    // Records the pause instead of waiting, so the tests take no real time. The entry is added
    // before the hook runs, which lets a hook count the current sleep too.
    job_.sleep = [this](milliseconds d) {
      sleeps_.push_back(d);
      if (on_sleep_) on_sleep_();
    };
  }
  ~SelfUpdateTest() override { update_pending().store(false); }

  // Signs the offered file and rewrites the document for it, so a later call replaces the earlier
  // offer. The default key matches the public key in the job's settings; another key gives a
  // document whose update is refused at install.
  void publish(const std::string& version, const fs::path& key = VO_UPDATE_SECRET_KEY_FILE) {
    const std::string command = shell_quote(VO_RELEASE_TOOL) + " --update-document " +
                                shell_quote((srv_ / kFilePath).string()) + " " +
                                shell_quote(doc_.string()) + " --version " + shell_quote(version) +
                                " --url " + shell_quote(server_.url(kFilePath)) + " --key " +
                                shell_quote(key.string()) + " >/dev/null";
    ASSERT_EQ(vo::testing::run(command), 0) << command;
  }

  // Runs the task to its end on the fake shell; returns what it wrote on standard error.
  std::string run_task() {
    ::testing::internal::CaptureStderr();
    // The job is passed by value, so one fixture can run the task several times from the same
    // settings.
    self_update(shell_, job_);
    shell_.drain();
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : shell_.emitted())
      out.push_back(e.target + " " + e.event + " " + e.payload);
    return out;
  }

  TempDir dir_;
  // Members are initialized in the order of declaration: the folder comes before the paths built
  // from it, and the served folder's path before the document path and the server that use it.
  const fs::path exe_;
  const fs::path srv_;
  const fs::path doc_;
  const std::string new_bytes_;
  vo::testing::FakePatchServer server_;
  shell::FakeShell shell_;
  std::shared_ptr<AppState> app_;
  SelfUpdateJob job_;
  std::vector<milliseconds> sleeps_;
  std::function<void()> on_sleep_;
};

TEST_F(SelfUpdateTest, ANewerLauncherIsAnnouncedInstalledAndRestarted) {
  EXPECT_EQ(run_task(), "launcher update: 0.2.0 -> 9.9.9\nlauncher update: installed 9.9.9\n");
  EXPECT_EQ(events(), std::vector<std::string>{"* launcher-update \"9.9.9\""});
  EXPECT_EQ(read_file(exe_), new_bytes_);
  EXPECT_TRUE(update_pending().load());
  EXPECT_EQ(shell_.restarts(), 1);
  EXPECT_TRUE(sleeps_.empty());  // nothing was busy: the first look restarts at once
}

TEST_F(SelfUpdateTest, ARefusedUpdateIsReportedAndTheLauncherGoesOn) {
  // A second key pair signs the document here while the job keeps the first public key. The
  // version check still passes, so the announcement goes out before the refusal.
  keytool::testing::Signer keytool{keytool::testing::Signer::kKeytool};
  ASSERT_TRUE(keytool.generate(dir_.path(), "other"));
  publish("9.9.9", dir_ / "other.key");
  const std::string why =
      "update signature: The signature was created with a different key than the one provided";
  EXPECT_EQ(run_task(),
            "launcher update: 0.2.0 -> 9.9.9\nlauncher update: refused / failed: " + why + "\n");
  EXPECT_EQ(events(), (std::vector<std::string>{"* launcher-update \"9.9.9\"",
                                                "* launcher-update-failed \"" + why + "\""}));
  EXPECT_EQ(read_file(exe_), kOld);
  EXPECT_FALSE(update_pending().load());
  EXPECT_EQ(shell_.restarts(), 0);
}

TEST_F(SelfUpdateTest, QuitEndsTheDownloadAtOnce) {
  // 1000 bytes, then nothing. The quit comes once they are in the new file beside the launcher;
  // a download that did not see it would wait for the HTTP client's stall limit (30 s).
  server_.set_rule(std::string("/") + kFilePath, R"({"stall_after": 1000})");
  using Clock = std::chrono::steady_clock;
  // Lets the polling thread leave when the task ends before 1000 bytes have arrived; without it
  // the join below would last until the polling itself gives up.
  std::atomic<bool> ended{false};
  // Needs no atomic: the quit thread writes it, and it is read only after that thread has been
  // joined.
  Clock::time_point quit_at{};
  std::thread quit([&] {
    (void)vo::testing::eventually([&] {
      std::uintmax_t partial = 0;
      for (const auto& e : fs::directory_iterator(exe_.parent_path())) {
        std::error_code ec;
        const auto n = fs::file_size(e.path(), ec);
        // The launcher itself lies in the same folder and must not count as downloaded bytes. A
        // file that vanishes between the listing and the size query sets the error code and is
        // passed over.
        if (e.path() != exe_ && !ec) partial = std::max(partial, n);
      }
      return partial >= 1000 || ended;
    });
    quit_at = Clock::now();
    app_->stop.raise();
  });
  const std::string err = run_task();
  ended = true;
  quit.join();
  EXPECT_LT(Clock::now() - quit_at, std::chrono::seconds(10));
  EXPECT_TRUE(err.ends_with("launcher update: refused / failed: update download " +
                            server_.url(kFilePath) + ": transfer halted\n"))
      << err;
  EXPECT_EQ(read_file(exe_), kOld);
  EXPECT_FALSE(update_pending().load());
}

TEST_F(SelfUpdateTest, ACheckThatFindsNothingOrFailsEndsTheTask) {
  struct Case {
    const char* name;
    std::function<void(SelfUpdateTest&)> arrange;
    std::string line;  // "" for none; a text ending in "..." is a start
  };
  const Case cases[] = {
      {"the same version", [](SelfUpdateTest& t) { t.publish("0.2.0"); }, ""},
      {"a lower version", [](SelfUpdateTest& t) { t.publish("0.1.0"); }, ""},
      {"a version that does not parse", [](SelfUpdateTest& t) { t.publish("nine"); },
       "launcher update: update endpoint ...: version \"nine\" is not a dotted version number "
       "such as 1.2.3\n"},
      {"an unreachable endpoint",
       [](SelfUpdateTest& t) {
         t.job_.plugins["updater"]["endpoints"] = {"http://127.0.0.1:9/launcher.json"};
       },
       "launcher update: update endpoint http://127.0.0.1:9/launcher.json: Failed to connect..."},
      {"no updater settings", [](SelfUpdateTest& t) { t.job_.plugins = nlohmann::json::object(); },
       "launcher update: the updater has no settings\n"},
  };
  const nlohmann::json plugins = job_.plugins;
  for (const Case& c : cases) {
    c.arrange(*this);
    server_.clear_log();
    const std::string err = run_task();
    if (c.line.empty()) {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_EQ(server_.log().size(), 1u) << c.name << ": only the document is asked for";
    } else {
      // The expected line is split at "...", which stands for text that is not compared. For the
      // version "nine" the head ends after "update endpoint " and the tail starts at ": version";
      // without "..." the head is the whole line and the tail is empty, which any text ends with.
      const std::string head = c.line.substr(0, c.line.find("..."));
      const std::string tail =
          c.line.find("...") == std::string::npos ? "" : c.line.substr(c.line.find("...") + 3);
      EXPECT_TRUE(err.starts_with(head) && err.ends_with(tail)) << c.name << ": " << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": one line only";
    }
    EXPECT_TRUE(events().empty()) << c.name;
    EXPECT_EQ(read_file(exe_), kOld) << c.name;
    EXPECT_EQ(shell_.restarts(), 0) << c.name;
    // Puts the offer and the settings back, since each case starts from the fixture's state and
    // changes only one of them.
    publish("9.9.9");
    job_.plugins = plugins;
  }
}

TEST_F(SelfUpdateTest, TheRestartWaitsWhileBusyAndFollowsTheNextLook) {
  app_->busy.store(true);
  // A check holds the flag through three waits and ends during the third.
  on_sleep_ = [this] {
    EXPECT_EQ(shell_.restarts(), 0) << "no restart while busy";
    // The flag clears inside the third sleep. The looks before sleeps one, two and three find it
    // set, the fourth finds it clear and restarts, so exactly three pauses of 500 ms are recorded.
    if (sleeps_.size() == 3) app_->busy.store(false);
  };
  run_task();
  EXPECT_EQ(sleeps_, std::vector<milliseconds>(3, milliseconds(500)));
  // The look right after the wait in which the check ended restarts: at most one wait later.
  EXPECT_EQ(shell_.restarts(), 1);
  EXPECT_TRUE(update_pending().load());
}

TEST_F(SelfUpdateTest, WithTheGameWindowOpenItsCloseRestartsInstead) {
  shell::WindowOptions game;
  game.label = "game";
  game.url = "velmo://velmo.example/oyna";
  game.inner_size = {1280, 720};
  // The window must be open before the task runs, because the task looks for the label "game" once
  // the install is done and then leaves the restart to the close handler.
  ASSERT_TRUE(shell_.build_window(game));
  run_task();
  EXPECT_EQ(read_file(exe_), new_bytes_);
  EXPECT_TRUE(update_pending().load());  // what the game window's close reads
  EXPECT_EQ(shell_.restarts(), 0);
}

TEST_F(SelfUpdateTest, NoSelfUpdateSwitchesItOff) {
  // The task started here would replace this test's own executable: offer nothing newer.
  publish("0.2.0");
  AppContext context = build_app_context();
  // Points the check at this test's server, whose request log shows whether the task ran.
  context.plugins = job_.plugins;
  struct Case {
    const char* value;
    std::size_t requests;
  };
  // An empty value switches the update off just as "1" does, since being set is what counts. In
  // the last case the task does run, and its one request is for the document alone because 0.2.0
  // is not newer.
  const Case cases[] = {{"", 0}, {"1", 0}, {"\xff", 1}};  // not UTF-8: counts as unset
  for (const Case& c : cases) {
    const Options off = options_from({{"VO_NO_SELF_UPDATE", c.value}});
    server_.clear_log();
    ::testing::internal::CaptureStderr();
    spawn_self_update(shell_, context, off);
    // The task is started detached, so it has to be run out here before its requests are counted.
    shell_.drain();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server_.log().size(), c.requests) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace vo
