// vo_x11_close on a display that it shares with other programs, as the close test's launchers
// share one: it asks the mapped window of its process and no other, and windows of others that
// come and go while it looks are no failure (one gone between its listing and its look once
// ended it with an X error, BadWindow, before it had asked its own).
// Runs under a virtual X server (xvfb-run).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Runs the close tool for `pid` with a wait of `wait` seconds; its exit status, or -1.
int close_tool(unsigned long pid, const char* wait) {
  const std::string pid_text = std::to_string(pid);
  const char* argv[] = {VO_X11_CLOSE, pid_text.c_str(), "--wait", wait, nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, VO_X11_CLOSE, nullptr, nullptr, const_cast<char**>(argv), environ) !=
      0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A mapped toplevel window that says it belongs to process `pid` and takes WM_DELETE_WINDOW.
Window window_of(Display* display, unsigned long pid) {
  Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, w, &delete_window, 1);
  const long value = static_cast<long>(pid);
  XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  XMapWindow(display, w);
  XSync(display, False);
  return w;
}

// Whether `w` has been sent a WM_DELETE_WINDOW message.
bool asked_to_close(Display* display, Window w) {
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  XEvent event;
  while (XCheckTypedWindowEvent(display, w, ClientMessage, &event)) {
    if (event.xclient.message_type == protocols) return true;
  }
  return false;
}

TEST(X11Close, AsksTheWindowOfItsProcessAndNoOther) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window mine = window_of(display, 4242);
  const Window other = window_of(display, 4343);
  struct Case {
    unsigned long pid;
    int status;
    bool mine_asked, other_asked;
  };
  for (const Case& c : {Case{4242, 0, true, false}, Case{99999, 1, false, false}}) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(close_tool(c.pid, "0"), c.status);
    XSync(display, False);
    EXPECT_EQ(asked_to_close(display, mine), c.mine_asked);
    EXPECT_EQ(asked_to_close(display, other), c.other_asked);
  }
  XCloseDisplay(display);
}

TEST(X11Close, WindowsOfOthersThatComeAndGoWhileItLooksAreNoFailure) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window mine = window_of(display, 4242);
  // Another program's 50 windows, the oldest destroyed and a new one made, over and over: some
  // that the tool has listed are gone when it looks at them.
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    Display* other = XOpenDisplay(nullptr);
    if (other == nullptr) return;
    std::vector<Window> windows;
    while (!stop) {
      windows.push_back(
          XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0));
      XMapWindow(other, windows.back());
      if (windows.size() > 50) {
        XDestroyWindow(other, windows.front());
        windows.erase(windows.begin());
      }
      XFlush(other);
    }
    XCloseDisplay(other);
  });
  int failed = 0;
  for (int i = 0; i < 30; ++i) {
    if (close_tool(4242, "0") != 0) ++failed;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failed, 0);
  XSync(display, False);
  EXPECT_TRUE(asked_to_close(display, mine));
  XCloseDisplay(display);
}

}  // namespace
