#include "app/launcher/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "app/launcher/second_start.h"
#include "app/launcher/settings.h"
#include "shell/fake/fake_shell.h"
#include "tests/support/test_support.h"

namespace vo {
namespace {

namespace fs = std::filesystem;
using vo::testing::ScopedEnv;
using vo::testing::TempDir;

TEST(HandOver, RoundTripsAndRefusesWhatIsMalformed) {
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
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(instance_folder(), fs::path("/run/user/4242"));
  }
  for (const char* value : {"run/user/4242", "", static_cast<const char*>(nullptr)}) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(instance_folder(), private_temp_dir()) << (value ? value : "unset");
  }
  EXPECT_EQ(instance_paths("/run/user/4242", "online.velmo.launcher").socket,
            fs::path("/run/user/4242/online.velmo.launcher.sock"));
}

// Records the starts that reach a running instance.
class Heard {
 public:
  SingleInstance::OnStart callback() {
    return [this](SecondStart s) {
      std::lock_guard hold(mu_);
      starts_.push_back(std::move(s));
    };
  }
  std::vector<SecondStart> starts() {
    std::lock_guard hold(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::vector<SecondStart> starts_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() : paths_(instance_paths(dir_.path(), "online.velmo.test")) {}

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
    for (int fd : listed) {
      if (::fcntl(fd, F_GETFD) >= 0) open.insert(fd);
    }
    return open;
  }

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
  auto second = claim(second_, heard_by_second);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->running);
  // The running instance has its answer sent before it is told, so wait for the record.
  for (int i = 0; i < 200 && heard_by_first.starts().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(heard_by_first.starts(), std::vector<SecondStart>{second_});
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
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    vo::testing::write_file(paths_.lock, "");
  }
  Heard heard;
  auto first = claim(first_, heard);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->running);
  Heard unused;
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
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the running launcher did not take the start");
  EXPECT_TRUE(heard.starts().empty());
}

TEST_F(SingleInstanceTest, AHeldLockWithNobodyListeningIsNoSecondInstance) {
  vo::testing::write_file(paths_.lock, "");
  const int held = ::open(paths_.lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  Heard heard;
  auto start = claim(first_, heard);
  ::close(held);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), paths_.socket.string() + ": No such file or directory (os error 2)");
}

TEST_F(SingleInstanceTest, EveryDescriptorItHoldsIsCloseOnExec) {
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
  EXPECT_GE(held, 3);  // the lock, the listening socket, the stop event
}

// A hidden window of that label on the fake shell.
void build_hidden(shell::FakeShell& shell, const std::string& label) {
  shell::WindowOptions w;
  w.label = label;
  w.url = "vo-app://launcher/index.html";
  w.inner_size = {900, 560};
  w.visible = false;
  ASSERT_TRUE(shell.build_window(w));
}

TEST(OnSecondInstance, TheGameWindowElseTheLauncherWindowComesToTheFront) {
  ScopedEnv no_test("VO_TEST", nullptr);
  struct Case {
    std::vector<std::string> windows;
    const char* front;  // "" when none
  };
  const Case cases[] = {
      {{"main", "game"}, "game"},
      {{"main"}, "main"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    shell::FakeShell shell;
    for (const std::string& label : c.windows) build_hidden(shell, label);
    on_second_instance(shell, {"velmo-launcher", "--do-something"}, "/somewhere");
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
  ScopedEnv test("VO_TEST", "");
  shell::FakeShell shell;
  build_hidden(shell, "main");
  ::testing::internal::CaptureStderr();
  on_second_instance(shell, {}, "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "single instance: a second start was handed to this one\n");
  EXPECT_EQ(shell.window("main")->focus_calls, 0);
  EXPECT_FALSE(shell.window("main")->visible);
}

}  // namespace
}  // namespace vo
