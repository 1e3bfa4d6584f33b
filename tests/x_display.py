"""A virtual X display of a test's own, and windows closed on it as a window manager closes them.

A test that closes a window of the launcher at the moment it chooses (the game window once the
page has reported what the test waits for, not at a guessed time) runs the launcher on a display
that it started itself: `Display` starts Xvfb, which picks a free display number on its own
(-displayfd), so that tests running side by side never share one. `close_windows` asks every
mapped window of a process to close through X11 (tests/support/x11_close.cpp); while the game
runs the launcher window is hidden, so that is the game window alone.
"""

import os
import subprocess

import process_group


class Display:
    """One Xvfb in a process group of its own; `name` is its DISPLAY value. End it with `end`."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = process_group.start(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                piece = pipe.read(1)
                if not piece:
                    process_group.end(self.proc)
                    raise RuntimeError("Xvfb did not start")
                number += piece
        self.name = ":" + number.decode().strip()

    def env(self, env):
        """`env` pointing at this display: no authority file of another server is looked at."""
        env = dict(env, DISPLAY=self.name)
        env.pop("XAUTHORITY", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def end(self):
        process_group.end(self.proc)


def close_windows(close_tool, pid, display, wait=20):
    """Asks the mapped windows of `pid` on `display` to close, waiting up to `wait` seconds for
    one to be there; returns (the close tool's exit status, what it said)."""
    closer = process_group.start([close_tool, str(pid), "--wait", str(wait)],
                                 env=dict(os.environ, DISPLAY=display),
                                 stderr=subprocess.PIPE)
    try:
        _, said = closer.communicate(timeout=wait + 30)
    finally:
        process_group.end(closer)
    return closer.returncode, said.decode(errors="replace").strip()
