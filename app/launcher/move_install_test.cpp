#include "app/launcher/move_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "app/hd/hd.h"
#include "app/hd/hd_state.h"
#include "app/launcher/app_state.h"
#include "app/launcher/commands.h"
#include "app/launcher/settings.h"
#include "app/launcher/startup.h"
#include "app/store/store.h"
#include "base/file_io.h"
#include "base/text.h"
#include "config/app_context.h"
#include "shell/fake/fake_shell.h"
#include "tests/support/fake_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vo::testing::read_file;
using vo::testing::ScopedTmpfs;
using vo::testing::TempDir;
using vo::testing::write_file;

// The files of a small install, by path below the install folder.
const std::map<std::string, std::string>& install_files() {
  static const std::map<std::string, std::string> files = {
      {"packs/base.vop", vo::testing::pattern_bytes(60'000, 1)},
      {"packs/hd.vop", vo::testing::pattern_bytes(90'000, 2)},
      {"state/current.bin", vo::testing::pattern_bytes(300, 3)},
      {"state/index/0123.json.gz", vo::testing::pattern_bytes(500, 4)},
  };
  return files;
}

void write_install(const fs::path& root) {
  for (const auto& [path, bytes] : install_files()) write_file(root / path, bytes);
  fs::permissions(root / "packs/hd.vop", fs::perms(0640));
}

void expect_install(const fs::path& root) {
  for (const auto& [path, bytes] : install_files()) {
    EXPECT_TRUE(fs::is_regular_file(root / path) && read_file(root / path) == bytes) << root / path;
  }
}

ino_t inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::string quoted(const fs::path& path) {
  std::string out;
  append_json_string(out, path.string());
  return out;
}

std::string disk_text(const char* kind, int code) {
  return vo::format("disk: {} ({} (os error {}))", kind, os_error_description(code), code);
}

// A launcher on the fake shell whose settings name the install folder `old_`
// (<tmp>/games/Velmo Online), with the HD state and the store slot the move touches.
class MoveTest : public ::testing::Test {
 protected:
  MoveTest()
      : context_(build_app_context()),
        shell_(shell_config(context_, Options{})),
        old_(dir_ / "games" / "Velmo Online") {
    shell::AppFolders folders;
    folders.config = (dir_ / "config" / context_.bundle_id).string();
    folders.data = folders.local_data = (dir_ / "data" / context_.bundle_id).string();
    folders.cache = (dir_ / "cache" / context_.bundle_id).string();
    folders.resources = (dir_ / "bin").string();
    shell_.set_folders(folders);
    hd_ = std::make_shared<Hd>(0);
    use({});
    shell_.set_command_handler(
        [this](shell::Invocation& call) { return invoke_handler(shell_, call); });
    EXPECT_TRUE(shell_.build_window(launcher_window(shell_.config(), false)));
    EXPECT_TRUE(update_settings(settings(), [&](Settings& s) {
      s.install_dir = old_.string();
      s.lang = "tr";
    }));
  }

  AppState& app() { return *shell_.state<AppState>(); }
  // A fresh application state with the record start-up would read from the variables `vars`.
  // Called before anything is put into the state.
  void use(const std::vector<std::pair<const char*, const char*>>& vars) {
    shell_.manage(std::make_shared<AppState>(hd_, net::HttpClient::create().value(),
                                             vo::testing::options_from(vars)));
  }
  fs::path settings() { return settings_file(shell_); }
  std::optional<std::string> recorded() { return load_settings(settings()).install_dir; }
  // A stand-in for the store a check opened, to see whether the move released it.
  void hold_a_store() {
    auto store = std::make_shared<Store>(old_, vopack::Catalog(), std::vector<std::uint8_t>{});
    app().set_store(store);
    std::lock_guard hold(hd_->target_mutex);
    hd_->target = Hd::Target{store, "http://127.0.0.1:9"};
  }

  // The page's set_install_dir call; checks that the busy flag is free again afterwards.
  shell::Reply move(const fs::path& dir) {
    auto reply = shell_.invoke("main", "set_install_dir", "{\"dir\":" + quoted(dir) + "}");
    EXPECT_FALSE(app().busy.load());
    return reply.value_or(shell::Reply::rejection("no reply"));
  }

  TempDir dir_;
  AppContext context_;
  shell::FakeShell shell_;
  std::shared_ptr<Hd> hd_;
  const fs::path old_;
};

TEST_F(MoveTest, AMoveInOneVolumeRenamesAndRecordsTheNewFolder) {
  write_install(old_);
  write_file(dir_ / "games" / "notes.txt", "mine");
  const ino_t before = inode(old_ / "packs/base.vop");
  hold_a_store();
  const fs::path picked = dir_ / "elsewhere";
  write_file(picked / "photo.jpg", "x");  // not empty and no product word: a folder is made

  const fs::path target = picked / "Velmo Online";
  EXPECT_EQ(move(picked), shell::Reply::success(quoted(target)));
  expect_install(target);
  EXPECT_EQ(inode(target / "packs/base.vop"), before);  // renamed, not copied
  EXPECT_FALSE(fs::exists(old_));                       // left empty, so removed
  EXPECT_TRUE(fs::exists(dir_ / "games" / "notes.txt"));
  EXPECT_FALSE(fs::exists(target / ".vo-write-test"));
  const Settings s = load_settings(settings());
  EXPECT_EQ(s.install_dir, target.string());
  EXPECT_EQ(s.lang, "tr");
  EXPECT_EQ(read_file(settings().parent_path() / "install_dir.txt"), install_dir_txt_bytes(target));
  EXPECT_EQ(app().store(), nullptr);
  EXPECT_TRUE(hd_->stop.load());  // until the next check ends
}

TEST_F(MoveTest, AMoveToAnotherVolumeCopiesThenRemovesTheOldCopies) {
  ScopedTmpfs volume(4 << 20);
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  write_install(old_);
  write_file(old_ / "notes.txt", "mine");
  const ino_t before = inode(old_ / "packs/base.vop");

  EXPECT_EQ(move(volume.path()), shell::Reply::success(quoted(volume.path())));
  expect_install(volume.path());
  EXPECT_NE(inode(volume.path() / "packs/base.vop"), before);
  EXPECT_EQ(fs::status(volume.path() / "packs/hd.vop").permissions() & fs::perms::mask,
            fs::perms(0640));
  EXPECT_FALSE(fs::exists(old_ / "packs"));
  EXPECT_FALSE(fs::exists(old_ / "state"));
  EXPECT_EQ(read_file(old_ / "notes.txt"), "mine");  // the folder stays with the user's file
  EXPECT_EQ(recorded(), volume.path().string());
}

TEST_F(MoveTest, ATargetThatCannotBeWrittenLeavesTheOldInstallInUse) {
  ScopedTmpfs read_only(1 << 20), full(64 << 10), small(64 << 10);
  if (!read_only.mounted() || !full.mounted() || !small.mounted()) GTEST_SKIP() << "no tmpfs";
  ASSERT_EQ(vo::testing::run("mount -o remount,ro " +
                             vo::testing::shell_quote(read_only.path().string())),
            0);
  {
    std::string block(64 << 10, 'x');  // fills the volume, so not even the marker fits
    FILE* f = std::fopen((full.path() / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  write_install(old_);
  const ino_t before = inode(old_ / "packs/base.vop");
  const struct {
    fs::path picked;
    std::string error;
  } cases[] = {
      {read_only.path(), read_only.path().string() + ": " + disk_text("not writable", EROFS)},
      {full.path() / "deeper",
       (full.path() / "deeper").string() + ": " + disk_text("full", ENOSPC)},
      // Room for the marker but not for the packs: the copy fails and is taken back.
      {small.path(), (small.path() / "packs").string() + ": " + disk_text("full", ENOSPC)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picked);
    EXPECT_EQ(move(c.picked), shell::Reply::rejection(c.error));
    expect_install(old_);
    EXPECT_EQ(inode(old_ / "packs/base.vop"), before);
    EXPECT_EQ(recorded(), old_.string());
  }
  EXPECT_FALSE(fs::exists(small.path() / "packs"));
  EXPECT_TRUE(fs::is_empty(small.path()));
}

TEST_F(MoveTest, AFailedSettingsSaveMovesEverythingBack) {
  ScopedTmpfs volume(4 << 20);
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // settings.json stays readable, but its temporary file cannot be written.
  write_file(settings().parent_path() / "settings.tmp" / "in-the-way", "x");
  write_install(old_);
  const ino_t before = inode(old_ / "packs/base.vop");
  const std::string error = os_error_description(EISDIR) + " (os error 21)";
  for (const fs::path& picked : {dir_ / "same-volume", volume.path()}) {
    SCOPED_TRACE(picked);
    EXPECT_EQ(move(picked), shell::Reply::rejection(error));
    expect_install(old_);
    EXPECT_EQ(inode(old_ / "packs/base.vop"), before);
    EXPECT_FALSE(fs::exists(picked / "packs"));
    EXPECT_FALSE(fs::exists(picked / "state"));
    EXPECT_EQ(recorded(), old_.string());
  }
}

TEST_F(MoveTest, AFailedCopyOfStateRenamesPacksBackAndLeavesWhatWasThere) {
  write_install(old_);
  const ino_t before = inode(old_ / "packs/base.vop");
  // A state folder of the user's own in the target: the rename cannot replace it, so state is
  // copied into it, and a link in the old state that points nowhere fails that copy.
  const fs::path target = dir_ / "velmo";
  write_file(target / "state" / "keep.txt", "mine");
  fs::create_symlink(dir_ / "nowhere", old_ / "state" / "broken");

  EXPECT_EQ(move(target),
            shell::Reply::rejection(vo::format("{}: {} (os error 2)", (target / "state").string(),
                                               os_error_description(ENOENT))));
  expect_install(old_);
  EXPECT_EQ(inode(old_ / "packs/base.vop"), before);  // renamed back
  EXPECT_FALSE(fs::exists(target / "packs"));
  // The user's own state folder stays, and only with what it held.
  EXPECT_EQ(read_file(target / "state" / "keep.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(target / "state"), fs::directory_iterator()), 1);
  EXPECT_EQ(recorded(), old_.string());
}

// Links planted where the move writes: the marker, the two folders it makes and a file it copies.
// Whatever the answer, nothing is written through the link, and the old install stays in use.
TEST_F(MoveTest, LinksPlantedInTheTargetAreNeverWrittenThrough) {
  const std::string precious = "precious user data\n";
  const auto eloop = [](const fs::path& path) {
    return shell::Reply::rejection(
        vo::format("{}: {} (os error {})", path.string(), os_error_description(ELOOP), ELOOP));
  };
  const struct {
    const char* what;
    const char* link;  // below the target
    bool to_folder;    // the link names a folder holding the user's file, else the file
    bool moves;        // the target counts as an install through the link: nothing moves
  } cases[] = {
      {"marker", ".vo-write-test", false, false},
      {"state", "state", true, false},
      {"packs to a file", "packs", false, false},
      {"packs to a folder", "packs", true, true},
      {"a file inside state", "state/index/0123.json.gz", false, false},
      {"a folder inside state", "state/index", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_install(old_);
    ASSERT_TRUE(update_settings(settings(), [&](Settings& s) { s.install_dir = old_.string(); }));
    const fs::path target = dir_ / vo::format("velmo-{}", n);
    const fs::path user = dir_ / vo::format("user-{}", n++);
    write_file(user / "mine.txt", precious);
    const fs::path link = target / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.to_folder ? user : user / "mine.txt", link);

    const shell::Reply reply = move(target);
    EXPECT_EQ(read_file(user / "mine.txt"), precious);
    EXPECT_EQ(std::distance(fs::directory_iterator(user), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_symlink(link));
    expect_install(old_);
    if (c.moves) {
      EXPECT_EQ(reply, shell::Reply::success(quoted(target))) << reply.body;
      continue;
    }
    if (std::string_view(c.link) == ".vo-write-test") {
      EXPECT_EQ(reply, shell::Reply::rejection(vo::format("{}: {}", target.string(),
                                                          disk_text("not writable", EEXIST))))
          << reply.body;
    } else {
      const std::string folder = fs::path(c.link).begin()->string();
      EXPECT_EQ(reply, eloop(target / folder)) << reply.body;
    }
    EXPECT_FALSE(fs::exists(target / "packs" / "base.vop"));
    EXPECT_EQ(recorded(), old_.string());
  }
}

TEST_F(MoveTest, NothingIsMovedWithoutAnInstallOrIntoOne) {
  hold_a_store();
  const fs::path fresh = dir_ / "fresh";
  EXPECT_EQ(move(fresh), shell::Reply::success(quoted(fresh)));  // nothing installed yet
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh));
  EXPECT_EQ(recorded(), fresh.string());
  EXPECT_NE(app().store(), nullptr);
  EXPECT_FALSE(hd_->stop.load());
  EXPECT_TRUE(hd_->target);  // left as it was

  // The target already holds an install: it is used as it is, and the old content stays.
  write_install(fresh);
  const fs::path other = dir_ / "other";
  write_file(other / "packs/own.vop", "theirs");
  EXPECT_EQ(move(other), shell::Reply::success(quoted(other)));
  expect_install(fresh);
  EXPECT_EQ(read_file(other / "packs/own.vop"), "theirs");
  EXPECT_FALSE(fs::exists(other / "packs/base.vop"));
  EXPECT_EQ(recorded(), other.string());
  EXPECT_NE(app().store(), nullptr);
}

TEST_F(MoveTest, PicksThatNeedNoMoveOrAreRefused) {
  write_install(old_);
  const std::string before = read_file(settings());
  // The parent of the install folder holds it, so the target is the install folder itself.
  EXPECT_EQ(move(dir_ / "games"), shell::Reply::success(quoted(old_)));
  EXPECT_EQ(move(dir_ / "games/./Velmo Online//"),
            shell::Reply::success(quoted(dir_ / "games/./Velmo Online//")));
  for (const fs::path& inside : {old_ / "sub", old_ / "packs"}) {
    EXPECT_EQ(move(inside),
              shell::Reply::rejection("disk: the new folder must not be inside the old one"));
  }
  EXPECT_FALSE(fs::exists(old_ / "sub"));
  EXPECT_EQ(read_file(settings()), before);
  expect_install(old_);

  // A sibling whose name extends the install folder's name is not inside it.
  const fs::path sibling = dir_ / "games" / "Velmo Online2";
  EXPECT_EQ(move(sibling), shell::Reply::success(quoted(sibling)));
  expect_install(sibling);
}

// Targets that only a resolved path shows to lie inside the install folder: a ".." and links
// (the copy into itself would never end).
TEST_F(MoveTest, PicksThatResolveInsideTheOldFolderAreRefused) {
  write_install(old_);
  const std::string before = read_file(settings());
  fs::create_directories(dir_ / "links");
  fs::create_symlink(old_, dir_ / "links" / "to-old");
  fs::create_symlink(old_ / "packs", dir_ / "links" / "to-packs");
  fs::create_directories(dir_ / "games" / "elsewhere");
  const struct {
    const char* what;
    fs::path picked;
    fs::path would_make;  // what a move into the picked folder would create inside old
  } cases[] = {
      {"through an existing folder and ..", dir_ / "games/elsewhere/../Velmo Online/sub",
       old_ / "sub"},
      {"through a missing folder and ..", dir_ / "games/missing/../Velmo Online/sub", old_ / "sub"},
      {"below a link to the install folder", dir_ / "links/to-old/sub", old_ / "sub"},
      // The link lists the packs, so the move would make its own folder there.
      {"a link to the packs folder", dir_ / "links/to-packs", old_ / "packs" / "Velmo Online"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(move(c.picked),
              shell::Reply::rejection("disk: the new folder must not be inside the old one"));
    EXPECT_FALSE(fs::exists(c.would_make));
    EXPECT_FALSE(fs::exists(dir_ / "games/missing"));
    EXPECT_EQ(read_file(settings()), before);
    expect_install(old_);
  }
}

// The settings hold text: a folder whose path is not UTF-8 could only be recorded as another
// folder, one that does not exist. Here the working folder's name brings the bad byte in.
TEST_F(MoveTest, APickWhosePathIsNotUtf8IsRefusedBeforeAnythingMoves) {
  write_install(old_);
  hold_a_store();
  const std::string before = read_file(settings());
  const fs::path cwd = fs::current_path();
  const fs::path work = dir_ / "caf\xe9";
  fs::create_directories(work);
  fs::current_path(work);
  const shell::Reply reply = move("picked/velmo");
  fs::current_path(cwd);
  EXPECT_EQ(reply, shell::Reply::rejection(vo::format(
                       "{}/caf\xef\xbf\xbd/picked/velmo: the folder's path is not valid UTF-8; "
                       "choose another folder",
                       dir_.path().string())))
      << reply.body;
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(read_file(settings()), before);
  expect_install(old_);
  EXPECT_NE(app().store(), nullptr);
  EXPECT_FALSE(hd_->stop.load());
}

TEST_F(MoveTest, ARelativePickIsRecordedAsAnAbsoluteFolder) {
  write_install(old_);
  const fs::path cwd = fs::current_path();
  fs::create_directories(dir_ / "work");
  fs::current_path(dir_ / "work");
  const shell::Reply reply = move("picked/velmo");
  fs::current_path(cwd);
  const fs::path target = dir_ / "work" / "picked/velmo";
  EXPECT_EQ(reply, shell::Reply::success(quoted(target)));
  EXPECT_EQ(recorded(), target.string());
  expect_install(target);
}

TEST_F(MoveTest, BusyWhileTheGameWindowIsOpen) {
  write_install(old_);
  shell::WindowOptions game;
  game.label = "game";
  game.url = "velmo://velmo.example/";
  ASSERT_TRUE(shell_.build_window(game));
  EXPECT_EQ(move(dir_ / "elsewhere"), shell::Reply::rejection("busy"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_FALSE(hd_->stop.load());
  expect_install(old_);
}

TEST_F(MoveTest, TheMoveWaitsForTheHdDownloaderToLeaveItsPass) {
  write_install(old_);
  hd_->in_pass = true;  // a downloader in the middle of a pack
  std::optional<Result<std::string>> done;
  std::atomic<int> steps_in_pass{0};  // steps of the move taken while the pass still ran
  std::thread mover([&] {
    done = move_install(shell_, (dir_ / "velmo").string(), vo::testing::kPatience,
                        [&](std::string_view) { steps_in_pass += hd_->in_pass.load(); });
  });
  // The move raises the stop, then waits; a move that went on would have taken a step by the
  // time the pass ends here.
  EXPECT_TRUE(vo::testing::eventually([&] { return hd_->stop.load(); }));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(fs::exists(old_ / "packs"));  // not touched while the pass runs
  hd_->in_pass = false;
  mover.join();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(steps_in_pass, 0);
  expect_install(dir_ / "velmo");

  // A downloader that never leaves its pass holds the move up only for the bound.
  hd_->in_pass = true;
  const auto start = std::chrono::steady_clock::now();
  done = move_install(shell_, (dir_ / "velmo2").string(), milliseconds(200));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
  ASSERT_TRUE(done && *done);
  expect_install(dir_ / "velmo2");
}

// Waits until the HD downloader has ended, so that it does not outlive the test's folders.
void wait_for_hd_end(const Hd& hd) {
  ASSERT_TRUE(vo::testing::eventually([&] { return !hd.running; }));
}

// A downloader idling on the old store while the move takes the content away: when a check that
// fails (or runs offline) clears Hd::stop, it must end rather than go on in the emptied folder.
TEST_F(MoveTest, AMoveThatTakesTheContentAwayLeavesTheHdDownloaderNoTarget) {
  vo::testing::ReleaseSpec spec;
  spec.packs = {{"base", ""}, {"hd", "g"}};
  spec.groups = {"g"};
  spec.shards = {
      {vo::testing::make_file("index.html", vo::testing::pattern_bytes(3000, 5), "base"),
       vo::testing::make_file("maps/m.json", vo::testing::pattern_bytes(9000, 6), "hd")}};
  TempDir release;
  const auto built = vo::testing::build_release(spec, release.path());
  vo::testing::install_release_files(release.path(), old_);
  fs::remove(old_ / "packs" / "hd.vop");  // left to the HD downloader
  vo::testing::FakePatchServer server(release.path());
  auto catalog = load_catalog(old_, built.top);
  ASSERT_TRUE(catalog) << catalog.error();
  auto store = open_store(old_, std::move(catalog).value());

  hd_->stop = true;  // a check is under way: the downloader idles
  hd::spawn(hd_, store, server.base_url(), nullptr, app().client, app().stop, start_detached);
  store.reset();
  ASSERT_TRUE(hd_->running);
  const fs::path target = dir_ / "velmo";
  EXPECT_EQ(move(target), shell::Reply::success(quoted(target)));
  {
    std::lock_guard hold(hd_->target_mutex);
    EXPECT_FALSE(hd_->target);
  }
  hd_->stop = false;  // the next check failed
  wait_for_hd_end(*hd_);
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_FALSE(fs::exists(target / "packs" / "hd.part"));
  for (const auto& r : server.log()) EXPECT_FALSE(r.path.starts_with("/packs/")) << r.path;
}

TEST_F(MoveTest, RefusedWhileACheckRunsThenInfoAndACheckFindTheMovedInstall) {
  vo::testing::ReleaseSpec spec;
  spec.packs = {{"base", ""}, {"more", ""}};
  spec.shards = {{vo::testing::make_file("index.html", vo::testing::pattern_bytes(3000, 5), "base"),
                  vo::testing::make_file("a.js", vo::testing::pattern_bytes(7000, 6), "more")}};
  TempDir release;
  vo::testing::build_release(spec, release.path());
  vo::testing::FakePatchServer server(release.path());
  use({{"VO_PATCH_BASE", server.base_url().c_str()}, {"VO_CONTENT_DIR", nullptr}});
  const fs::path target = dir_ / "velmo";
  // While a check runs, a move is refused; the first check's version file is held back until
  // the move has been asked for.
  server.set_rule("/latest.json", R"({"gate": "latest", "count": 1})");
  auto run_check = [&](const std::function<void()>& meanwhile) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(shell_.invoke("main", "check", R"({"repair":false})")->body, "true");
    meanwhile();
    EXPECT_TRUE(vo::testing::eventually([&] { return !app().busy.load(); }));
    wait_for_hd_end(*hd_);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string first = run_check([&] {
    auto reply = shell_.invoke("main", "set_install_dir", "{\"dir\":" + quoted(target) + "}");
    EXPECT_EQ(reply, shell::Reply::rejection("busy"));
    EXPECT_TRUE(app().busy.load());  // still the check's
    server.control("POST", "open", R"({"gate": "latest"})");
  });
  ASSERT_NE(first.find("patch: ready build b1"), std::string::npos) << first;
  ASSERT_TRUE(fs::exists(old_ / "packs" / "more.vop"));
  EXPECT_FALSE(fs::exists(target));

  EXPECT_EQ(move(target), shell::Reply::success(quoted(target)));
  EXPECT_EQ(info(shell_).install_dir, target.string());
  EXPECT_EQ(info(shell_).seq, 1u);

  server.clear_log();
  const std::string second = run_check([] {});
  EXPECT_NE(second.find(R"(patch: ready build b1 seq 1 {"downloaded":0,"repaired":0,)"),
            std::string::npos)
      << second;
  for (const auto& r : server.log()) EXPECT_FALSE(r.path.starts_with("/packs/")) << r.path;
  EXPECT_NE(app().store(), nullptr);
  EXPECT_EQ(app().store()->root(), target);
}

}  // namespace
}  // namespace vo
