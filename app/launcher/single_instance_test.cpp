/*
 * Runs the single-instance component within one process: a first claim takes the lock and serves
 * starts on its own thread, and a second claim on the same paths connects to it as a later
 * launcher would. Recorded starts, together with the `running` and `alone` fields of each claim,
 * show what became of a start. The concurrent tests repeat this with a quit timed close to the
 * start and check that each start is either taken or runs itself. The remaining tests cover the
 * hand-over bytes, the choice of folder and what a second start does to the windows of a fake
 * shell.
 */
#include "app/launcher/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "app/launcher/second_start.h"
#include "app/launcher/settings.h"
#include "shell/fake/fake_shell.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

namespace fs = std::filesystem;
using vo::testing::options_from;
using vo::testing::TempDir;

TEST(HandOver, RoundTripsAndRefusesWhatIsMalformed) {
  // The empty argument in the first start becomes two NULs in a row and must come back as an
  // argument. The start with no folder and no arguments still encodes to one NUL byte, which sets
  // it apart from the empty hand-over refused below.
  const SecondStart starts[] = {
      {"/home/p", {"/opt/velmo/velmo-launcher", "--x", "", "çalış"}},
      {"", {}},
      {"/", {"a"}},
  };
  for (const SecondStart& s : starts) {
    auto back = decode_second_start(encode_second_start(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
  struct Case {
    std::string bytes;
    const char* error;
  };
  // The third case passes its length, 7 + 1 + 3 = 11, because a plain literal would end at the
  // inner NUL. The last is 65536 NULs and an "x", 65537 bytes: it also lacks its final NUL, so the
  // expected text shows that the size is checked before the ending.
  const Case cases[] = {
      {"", "empty hand-over"},
      {"/home/p", "the hand-over's last field does not end"},
      {std::string("/home/p\0arg", 11), "the hand-over's last field does not end"},
      {std::string(kMaxHandOver, '\0') + "x", "a hand-over of more than 65536 bytes"},
  };
  for (const Case& c : cases) {
    auto got = decode_second_start(c.bytes);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(InstanceFolder, TheRuntimeFolderElseThePrivateTemporaryOne) {
  // A relative path, an empty value and an unset variable. The cast gives the list one element
  // type; a bare nullptr beside the literals would not compile.
  for (const char* value : {"run/user/4242", "", static_cast<const char*>(nullptr)}) {
    const auto runtime = options_from({{"XDG_RUNTIME_DIR", value}}).dirs.runtime_dir;
    EXPECT_EQ(instance_folder(runtime), private_temp_dir()) << (value ? value : "unset");
  }
  EXPECT_EQ(instance_paths("/run/user/4242", "online.velmo.launcher").socket,
            fs::path("/run/user/4242/online.velmo.launcher.sock"));
}

// The runtime folder is used only when nobody but this user can remove or replace what is made
// in it; otherwise the private temporary folder is.
TEST(InstanceFolder, ARuntimeFolderOthersMayWriteToOrOfAnotherOwnerIsNotUsed) {
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;  // needs root to make; skipped without it
    bool link;         // XDG_RUNTIME_DIR names a link to the folder
    bool used;
  };
  // Only write access for group or others rules a folder out, so 0755 is used while 0770 is not.
  // The sticky bit in 01777 changes nothing: it limits who may remove files, but anyone can still
  // create them there.
  const Case cases[] = {
      {"private", 0700, false, false, true},
      {"readable by all", 0755, false, false, true},
      {"writable by all", 0777, false, false, false},
      {"writable by the group", 0770, false, false, false},
      {"sticky and writable by all", 01777, false, false, false},
      {"another user's", 0700, true, false, false},
      {"a link to a private folder", 0700, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::getuid() != 0) continue;
    TempDir dir;
    const fs::path folder = dir / "run";
    fs::create_directory(folder);
    // The mode is set by chmod because a mode given at creation is cut by the umask: with 022,
    // 0777 would become 0755 and the case would test a folder that is allowed.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    // The mode stays 0700 here, so it can only be the owner that gets this folder refused.
    if (c.other_owner) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    fs::path named = folder;
    if (c.link) {
      named = dir / "link";
      fs::create_directory_symlink(folder, named);
    }
    const auto runtime = options_from({{"XDG_RUNTIME_DIR", named.c_str()}}).dirs.runtime_dir;
    EXPECT_EQ(instance_folder(runtime), c.used ? named : private_temp_dir());
  }
  TempDir dir;
  const auto missing = options_from({{"XDG_RUNTIME_DIR", (dir / "missing").c_str()}});
  EXPECT_EQ(instance_folder(missing.dirs.runtime_dir), private_temp_dir());
}

// Records the starts that reach a running instance.
class Heard {
 public:
  // The callback runs on the instance's serving thread, hence the lock. It keeps a pointer to this
  // object, so a Heard must be declared before the claim that uses it and so outlive that claim.
  // It returns true for each start, which makes the sender count as handed over.
  SingleInstance::OnStart callback() {
    return [this](SecondStart s) {
      std::lock_guard hold(mu_);
      starts_.push_back(std::move(s));
      return true;
    };
  }
  // Returns a copy made under the lock, so a test can compare it while the serving thread may
  // still add to the original.
  std::vector<SecondStart> starts() {
    std::lock_guard hold(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::vector<SecondStart> starts_;
};

// Gives each test a temporary folder with a lock and socket of its own, so that no claim meets an
// instance left by another test.
class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() : paths_(instance_paths(dir_.path(), "online.velmo.test")) {}

  // `uid` is the user whose starts the instance hears if this claim becomes the running one, and
  // the user whose listener it hands itself to if it does not.
  Result<SingleInstance::Claim> claim(const SecondStart& self, Heard& heard,
                                      uid_t uid = ::getuid()) {
    return SingleInstance::claim(paths_, self, heard.callback(), uid);
  }

  // The descriptors this process has open now (not the one the listing itself used).
  static std::set<int> open_fds() {
    std::set<int> listed, open;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      listed.insert(std::stoi(e.path().filename().string()));
    }
    // The listing includes the iterator's own descriptor, which is closed by now, so F_GETFD fails
    // on it and it drops out. Checking inside the first loop would count it as open.
    for (int fd : listed) {
      if (::fcntl(fd, F_GETFD) >= 0) open.insert(fd);
    }
    return open;
  }

  // Must stay declared before `paths_`, which is built from its path: members are initialised in
  // the order of declaration.
  TempDir dir_;
  const InstancePaths paths_;
  const SecondStart first_{"/home/p", {"velmo-launcher"}};
  const SecondStart second_{"/tmp", {"velmo-launcher", "--ignored"}};
};

TEST_F(SingleInstanceTest, TheFirstStartRunsAndALaterOneIsHandedToIt) {
  Heard heard_by_first, heard_by_second;
  auto first = claim(first_, heard_by_first);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->running);
  EXPECT_TRUE(fs::exists(paths_.socket));
  // The second claim meets a held lock even within one process, because an flock belongs to one
  // opening of the file and not to the process. It returns only after the running instance has
  // answered, so the checks below need no wait.
  auto second = claim(second_, heard_by_second);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->running);
  EXPECT_TRUE(second->alone.empty());
  // The running instance answers once it has taken the start.
  EXPECT_EQ(heard_by_first.starts(), std::vector<SecondStart>{second_});
  // A claim's callback is used only if that claim becomes the running instance, so the second one
  // hears nothing.
  EXPECT_TRUE(heard_by_second.starts().empty());

  // Once the running instance ends, its socket is gone and the next start runs.
  first->running.reset();
  EXPECT_FALSE(fs::exists(paths_.socket));
  auto third = claim(first_, heard_by_second);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->running);
}

TEST_F(SingleInstanceTest, AStaleSocketOfACrashedInstanceIsReplaced) {
  // What a crash leaves: a socket file nobody listens on, and a free lock.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, paths_.socket.c_str());
    // bind creates the socket file and closing the descriptor leaves it there. A new bind to the
    // same path would fail with EADDRINUSE unless the claim first removed the file.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    vo::testing::write_file(paths_.lock, "");
  }
  Heard heard;
  auto first = claim(first_, heard);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->running);
  Heard unused;
  // This hand-over shows that the new socket is really being listened on, which the mere presence
  // of the file would not.
  auto second = claim(second_, unused);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->running);
}

TEST_F(SingleInstanceTest, AStartByAnotherUserIsIgnored) {
  Heard heard;
  auto first = claim(first_, heard, ::getuid() + 1);  // hears only another user's starts
  ASSERT_TRUE(first && first->running);
  Heard unused;
  auto second = claim(second_, unused);
  // The listener belongs to the second claim's own user, so that claim does not go on alone: it
  // sends, is closed unanswered, and fails once its tries over a few seconds are used up.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the running launcher did not take the start");
  EXPECT_TRUE(heard.starts().empty());
}

TEST_F(SingleInstanceTest, AHeldLockWithNobodyListeningLeavesTheStartToRunAlone) {
  vo::testing::write_file(paths_.lock, "");
  const int held = ::open(paths_.lock.c_str(), O_RDWR | O_CLOEXEC);
  // This lock is taken on a separate opening of the file, so the claim below finds it held, as it
  // would with another process. It must stay held until the claim returns, or one of the claim's
  // later tries would get it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  Heard heard;
  auto start = claim(first_, heard);
  ::close(held);
  ASSERT_TRUE(start) << start.error();
  EXPECT_FALSE(start->running);
  // No socket file was ever made, so connecting fails with "No such file or directory"; a stale
  // socket file would give "Connection refused" instead.
  EXPECT_EQ(start->alone, paths_.socket.string() +
                              ": nobody listens (No such file or directory (os error 2)): starting "
                              "as the only instance");
}

TEST_F(SingleInstanceTest, EveryDescriptorItHoldsIsCloseOnExec) {
  // Descriptors open before the claim are not the component's and may lack the flag, so only new
  // ones are checked. The count at the end keeps the test from passing without having looked at
  // any.
  const std::set<int> before = open_fds();
  Heard heard;
  auto first = claim(first_, heard);
  ASSERT_TRUE(first && first->running);
  int held = 0;
  for (int fd : open_fds()) {
    if (before.contains(fd)) continue;
    ++held;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(held, 3);  // the lock, the listening socket, the wake event
}

// A descriptor of the test's own, closed when it goes.
struct OwnFd {
  int fd = -1;
  OwnFd() = default;
  explicit OwnFd(int f) : fd(f) {}
  // The source is left with -1 and closes nothing. The vector in the next test relies on this when
  // it grows and moves its elements.
  OwnFd(OwnFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnFd& operator=(OwnFd&&) = delete;
  ~OwnFd() {
    if (fd >= 0) ::close(fd);
  }
};

OwnFd connect_to(const fs::path& socket) {
  OwnFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, socket.c_str());
  // connect returns once the connection waits in the listener's queue, before it is accepted.
  // EXPECT is used because ASSERT returns without a value, which a function returning an OwnFd
  // cannot do.
  EXPECT_EQ(::connect(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

TEST_F(SingleInstanceTest, SilentConnectionsHoldUpNoStart) {
  Heard heard;
  auto first = claim(first_, heard);
  ASSERT_TRUE(first && first->running);
  // Connections of this user that stay open: three send nothing, one half a hand-over.
  std::vector<OwnFd> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(connect_to(paths_.socket));
  // These five bytes hold no NUL, so no field of the hand-over is complete. MSG_NOSIGNAL turns a
  // closed connection into an error here instead of a SIGPIPE that would end the test process.
  ASSERT_EQ(::send(silent.back().fd, "/half", 5, MSG_NOSIGNAL), 5);
  Heard unused;
  auto second = claim(second_, unused);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->running);
  EXPECT_TRUE(second->alone.empty());
  EXPECT_EQ(heard.starts(), std::vector<SecondStart>{second_});
}

// A listener of another user (uid 65534, started through setpriv, in a process group of its own)
// that puts its own socket in the place of the running instance's and reports what reached it.
class Impostor {
 public:
  explicit Impostor(const fs::path& socket) {
    // The script prints "listening" only after listen(), so a test that reads this line first
    // cannot connect too early. Unlinking the path leaves the running instance with its lock but
    // out of reach by name. recv gives nothing once the peer closes, so "received 0" means that a
    // connection was made and closed without a byte. The timeouts end the script if nobody comes.
    static constexpr const char* kScript = R"py(
import os, socket, sys
path = sys.argv[1]
os.unlink(path)
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(1)
print("listening", flush=True)
s.settimeout(60)
c, _ = s.accept()
c.settimeout(60)
got = 0
while True:
    b = c.recv(65536)
    if not b:
        break
    got += len(b)
print("received", got, flush=True)
)py";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec; the copy made by dup2 is not, so the child keeps the pipe
    // only as its standard output.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
    // lets the destructor signal the whole group through -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args = {"setpriv",        "--reuid=65534", "--regid=65534",
                                     "--clear-groups", VO_PYTHON3,      "-c",
                                     kScript,          socket.string()};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must neither change nor go before the
    // spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp returns an error number and may leave the pid undefined on failure; -1 is what
    // started() and the destructor test for.
    if (::posix_spawnp(&pid_, "setpriv", &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    // With the parent's copy of the writing end closed, line() gets end of file when the script
    // ends instead of waiting forever.
    out_ = ::fdopen(out[0], "r");
  }
  // Ends the script also when the test stops early. Nothing reaps the child before this, so its
  // pid cannot have passed to another process even if the script ended long ago.
  ~Impostor() {
    if (out_) std::fclose(out_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0 && out_; }
  // Its next line, "" when it ended without one.
  std::string line() {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, out_)) return "";
    std::string text(buf);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST_F(SingleInstanceTest, AListenerOfAnotherUserGetsNothingAndTheStartRunsAlone) {
  if (::getuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);  // a folder anyone may write to
  Heard heard_by_first;
  auto first = claim(first_, heard_by_first);
  ASSERT_TRUE(first && first->running);
  Impostor impostor(paths_.socket);
  if (!impostor.started()) GTEST_SKIP() << "setpriv cannot be started";
  ASSERT_EQ(impostor.line(), "listening");
  Heard unused;
  auto second = claim(second_, unused);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->running);
  // The second start finds the lock held by the first, connects by path and meets the impostor
  // there. The uid in the text is the one the system reports for the listener, not something the
  // listener sent.
  EXPECT_EQ(second->alone, paths_.socket.string() +
                               ": the listener is another user's (uid 65534): starting as the "
                               "only instance");
  EXPECT_EQ(impostor.line(), "received 0");
  EXPECT_TRUE(heard_by_first.starts().empty());
}

// A hidden window of that label on the fake shell.
void build_hidden(shell::FakeShell& shell, const std::string& label) {
  shell::WindowOptions w;
  w.label = label;
  w.url = "vo-app://launcher/index.html";
  w.inner_size = {900, 560};
  // Starting hidden lets a test see from `visible` alone whether a window was brought up.
  w.visible = false;
  ASSERT_TRUE(shell.build_window(w));
}

// Starts made while the running instance begins to quit, at moments spread around it.
class SingleInstanceConcurrentTest : public SingleInstanceTest {
 protected:
  // The moments of one run: when the start begins and when the quit does, each 0 to 1 ms after
  // both are ready.
  struct Moments {
    std::chrono::microseconds start, quit;
  };
  static std::vector<Moments> moments(int runs) {
    // The fixed seed gives the same delays each time the test runs, though thread scheduling still
    // varies.
    std::mt19937 random(20240527);
    std::uniform_int_distribution<int> us(0, 1000);
    std::vector<Moments> out;
    for (int i = 0; i < runs; ++i) {
      // Elements in braces are evaluated left to right, so the start always gets the first number
      // and the quit the second.
      out.push_back({std::chrono::microseconds(us(random)), std::chrono::microseconds(us(random))});
    }
    return out;
  }

  // What became of the start of one run: taken by the running instance, or run as the instance
  // itself. Anything else (failed, or counted as handed over and never taken) fails the case.
  void count(int run, Result<SingleInstance::Claim>& second,
             const std::vector<SecondStart>& taken) {
    // ASSERT leaves only this function, so the caller goes on with its next run. Neither tally has
    // grown then, and report() fails as well.
    ASSERT_TRUE(second) << "run " << run << ": " << second.error();
    EXPECT_TRUE(second->alone.empty()) << "run " << run << ": " << second->alone;
    // A start that runs itself must not also be in `taken`, or it would be acted on twice. In the
    // other branch an empty `taken` is a lost start: its sender has ended and nobody acted on it.
    if (second->running) {
      ++ran_itself_;
      EXPECT_TRUE(taken.empty()) << "run " << run;
      second->running.reset();
    } else {
      ++taken_;
      EXPECT_EQ(taken, std::vector<SecondStart>{second_}) << "run " << run << ": lost";
    }
  }
  void report(int runs) {
    std::printf("%d runs: %d taken by the running instance, %d ran as the instance\n", runs, taken_,
                ran_itself_);
    // How the runs split between the two outcomes depends on timing, so only their sum is checked.
    EXPECT_EQ(taken_ + ran_itself_, runs);
  }

  int taken_ = 0, ran_itself_ = 0;
};

TEST_F(SingleInstanceConcurrentTest, AStartTimedAroundAQuitIsTakenOrRunsItselfNeverLost) {
  // The running instance's main thread, as the launcher has it: starts are taken there, and the
  // quit begins there.
  std::mutex main_thread;
  bool quitting = false;
  std::vector<SecondStart> taken;
  // The check and the push happen under one lock, so the quit cannot begin between them. Returning
  // false sends the starter back to try again until it gets the lock itself.
  auto on_start = [&](SecondStart s) {
    std::lock_guard hold(main_thread);
    if (quitting) return false;
    taken.push_back(std::move(s));
    return true;
  };
  const auto runs = moments(200);
  for (int run = 0; run < int(runs.size()); ++run) {
    // No lock is needed here: the instance of the run before has been destroyed, and its serving
    // thread with it.
    quitting = false;
    taken.clear();
    auto first = SingleInstance::claim(paths_, first_, on_start, ::getuid());
    ASSERT_TRUE(first && first->running) << "run " << run;
    std::atomic<bool> go{false};
    // Holds a failure until the starter thread stores the real outcome; it is read only after the
    // join.
    Result<SingleInstance::Claim> second = fail("not run");
    std::thread starter([&] {
      while (!go) std::this_thread::yield();
      std::this_thread::sleep_for(runs[run].start);
      second = SingleInstance::claim(
          paths_, second_, [](SecondStart) { return true; }, ::getuid());
    });
    // The starter waits for this flag, so both delays count from about the same moment and the
    // cost of creating the thread does not shift them.
    go = true;
    std::this_thread::sleep_for(runs[run].quit);
    {
      // stop_taking() is called with the mutex held while an `on_start` may be waiting for that
      // same mutex. This cannot deadlock because stop_taking() does not wait for the serving
      // thread; the waiting `on_start` then sees `quitting` and refuses.
      std::lock_guard hold(main_thread);
      quitting = true;
      first->running->stop_taking();
    }
    starter.join();
    // Destroying the instance waits for an `on_start` in hand, so it has to come after the mutex
    // is released. From here on nothing else touches `taken`.
    first->running.reset();
    count(run, second, taken);
  }
  report(int(runs.size()));
}

// The same through the launcher's hand-over on a shell: the quit begins as its last window closes.
TEST_F(SingleInstanceConcurrentTest, AStartTimedAroundTheLastWindowsCloseIsTakenOrRunsItself) {
  shell::ShellConfig config;
  config.async_threads = 1;
  config.blocking_threads = 1;
  const auto runs = moments(100);
  for (int run = 0; run < int(runs.size()); ++run) {
    shell::FakeShell shell(config, shell::FakeLoop::threaded);
    std::vector<SecondStart> taken;  // main thread
    auto first = SingleInstance::claim(
        paths_, first_,
        take_on_main_thread(shell, [&taken](const SecondStart& s) { taken.push_back(s); }),
        ::getuid());
    ASSERT_TRUE(first && first->running) << "run " << run;
    keep_running_instance(shell, std::move(first->running));
    Result<SingleInstance::Claim> second = fail("not run");
    std::thread starter, closer;
    // Both threads start only after the window is built, so the delays count from a moment when
    // there is a window to close.
    shell.set_setup([&](shell::Shell& s) -> Status {
      shell::WindowOptions w;
      w.label = "main";
      w.url = "vo-app://launcher/index.html";
      w.inner_size = {900, 560};
      w.visible = false;
      if (Status built = s.build_window(w); !built) return built;
      // The delay is copied into the closure when the thread is made; the rest is used by
      // reference and stays alive until the joins after run().
      starter = std::thread([&, at = runs[run].start] {
        std::this_thread::sleep_for(at);
        second = SingleInstance::claim(
            paths_, second_, [](SecondStart) { return true; }, ::getuid());
      });
      closer = std::thread([&s, at = runs[run].quit] {
        std::this_thread::sleep_for(at);
        (void)s.close("main");
      });
      return {};
    });
    EXPECT_EQ(shell.run(), 0);
    // The start is joined while the shell still keeps the instance, so one that was not taken can
    // run itself only if the quit has already released the lock.
    starter.join();
    closer.join();
    release_single_instance(shell);
    count(run, second, taken);
  }
  report(int(runs.size()));
}

TEST(OnSecondInstance, TheGameWindowElseTheLauncherWindowComesToTheFront) {
  struct Case {
    std::vector<std::string> windows;
    const char* front;  // "" when none
  };
  // With both windows present only "game" may be touched. The case without windows checks that the
  // call gets by with nothing to bring forward.
  const Case cases[] = {
      {{"main", "game"}, "game"},
      {{"main"}, "main"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    shell::FakeShell shell;
    for (const std::string& label : c.windows) build_hidden(shell, label);
    on_second_instance(shell, {"velmo-launcher", "--do-something"}, "/somewhere", false);
    for (const std::string& label : c.windows) {
      const auto w = shell.window(label);
      const bool front = label == c.front;
      EXPECT_EQ(w->unminimize_calls, front ? 1 : 0) << label;
      EXPECT_EQ(w->focus_calls, front ? 1 : 0) << label;
      EXPECT_EQ(w->visible, front) << label;
    }
  }
}

TEST(OnSecondInstance, TestModeOnlyWritesItsLine) {
  shell::FakeShell shell;
  build_hidden(shell, "main");
  ::testing::internal::CaptureStderr();
  on_second_instance(shell, {}, "", options_from({{"VO_TEST", ""}}).test);
  // The whole captured text is compared, so any further line on standard error fails the test too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "single instance: a second start was handed to this one\n");
  EXPECT_EQ(shell.window("main")->focus_calls, 0);
  EXPECT_FALSE(shell.window("main")->visible);
}

}  // namespace
}  // namespace vo
