// vo_x11_close: asks the toplevel windows of one process to close, as a window manager does when
// the user clicks a window's close button: a WM_DELETE_WINDOW client message (ICCCM), which GTK
// handles on its normal close path.
//
//   vo_x11_close <pid> [--wait SECONDS]
//
// The windows are the mapped children of the root window of $DISPLAY whose _NET_WM_PID is <pid>
// and whose WM_PROTOCOLS name WM_DELETE_WINDOW. It looks again every 50 ms until it finds one or
// the wait (default 10 s) is over. Exit status: 0 when at least one window was asked, 1 when none
// was found in time, 2 on a usage error or when the display cannot be opened.
//
// The display may be shared with other programs under test, whose windows come and go while this
// one looks at them: a window that is gone between the listing and the look (BadWindow) is no
// window of the process, not a failure.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Ignores BadWindow (see the top of this file); any other X error ends the program, as Xlib's own
// handler does.
int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  char text[256];
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "vo_x11_close: X error %s (request %d)\n", text, error->request_code);
  std::exit(2);
}

// The value of the CARDINAL property _NET_WM_PID of `w`, or 0.
unsigned long window_pid(Display* display, Window w, Atom net_wm_pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(display, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
    pid = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

bool takes_delete_window(Display* display, Window w, Atom delete_window) {
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(display, w, &protocols, &count) != 0) {
    for (int i = 0; i < count; ++i) found = found || protocols[i] == delete_window;
    XFree(protocols);
  }
  return found;
}

std::vector<Window> windows_of(Display* display, unsigned long pid) {
  const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<Window> found;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable) continue;
    if (window_pid(display, children[i], net_wm_pid) != pid) continue;
    if (takes_delete_window(display, children[i], delete_window)) found.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

void ask_to_close(Display* display, Window w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, w, False, NoEventMask, &event);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--wait")) {
    std::fprintf(stderr, "usage: vo_x11_close <pid> [--wait SECONDS]\n");
    return 2;
  }
  const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
  const double wait = argc == 4 ? std::strtod(argv[3], nullptr) : 10.0;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "vo_x11_close: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(on_x_error);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  int status = 1;
  for (;;) {
    const std::vector<Window> windows = windows_of(display, pid);
    for (Window w : windows) {
      ask_to_close(display, w);
      std::fprintf(stderr, "vo_x11_close: asked window 0x%lx\n", static_cast<unsigned long>(w));
    }
    if (!windows.empty()) {
      status = 0;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XSync(display, False);
  XCloseDisplay(display);
  if (status != 0) std::fprintf(stderr, "vo_x11_close: no window of process %lu\n", pid);
  return status;
}
