"""Virtual X displays of a test's own, and windows closed on them as a window manager closes them.

Every window test runs the launcher (or a runner) on a display that it started itself: `Display`
starts Xvfb, which picks a free display number on its own (-displayfd), so that tests running side
by side never share one nor race for one (`xvfb-run -a` takes the first number without a lock file
in /tmp, and two runs started at the same moment can both take it). `start` and `end`, or `group`,
run one program on a display of its own; `display` gives one that several programs share.
`close_windows` asks every mapped window of a process to close through X11
(tests/support/x11_close.cpp); while the game runs the launcher window is hidden, so that is the
game window alone.
"""

import contextlib
import os
import subprocess

import process_group

SCREEN = "1280x1024x24"


class Display:
    """One Xvfb in a process group of its own, its screen 0 `screen` (WIDTHxHEIGHTxDEPTH); `name`
    is its DISPLAY value. End it with `end`."""

    def __init__(self, screen=SCREEN):
        read_end, write_end = os.pipe()
        self.proc = process_group.start(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset"],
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


def start(args, env, screen=SCREEN, **kwargs):
    """`process_group.start` of `args` with `env` on a display of its own, which the returned
    Popen holds as `display`. End both with `end`."""
    display = Display(screen)
    try:
        proc = process_group.start(args, env=display.env(env), **kwargs)
    except BaseException:
        display.end()
        raise
    proc.display = display
    return proc


def end(proc, grace=5.0):
    """Ends the process group of `proc` (process_group.end), then its display; returns the exit
    status of `proc`."""
    try:
        return process_group.end(proc, grace)
    finally:
        proc.display.end()


@contextlib.contextmanager
def group(args, env, screen=SCREEN, grace=5.0, **kwargs):
    """`start` as a context: the group and the display are ended however the block is left."""
    proc = start(args, env, screen, **kwargs)
    try:
        yield proc
    finally:
        end(proc, grace)


@contextlib.contextmanager
def display(screen=SCREEN):
    """A `Display` as a context, for processes that share one: ended however the block is left."""
    own = Display(screen)
    try:
        yield own
    finally:
        own.end()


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
