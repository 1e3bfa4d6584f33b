"""Child processes for the tests, each in a process group of its own that is ended as a whole.

A test that starts the launcher, Xvfb or a server starts it with `start` (a new session, so a new
process group) and ends it with `end` on every path, failures and time-outs included: the whole
group gets SIGTERM, then SIGKILL, so no grandchild (the webview's helper processes, a server's
children) is left behind with parent 1.
"""

import contextlib
import os
import signal
import subprocess
import time


def start(args, **kwargs):
    """Popen in a new session: the child leads a process group of its own."""
    return subprocess.Popen(args, start_new_session=True, **kwargs)


def members(pgid):
    """The pids of the live (not zombie) processes of process group `pgid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid pgrp ...: comm may hold blanks and parentheses.
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) >= 3 and fields[0] != "Z" and int(fields[2]) == pgid:
            found.append(int(entry))
    return found


def signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def end(proc, grace=5.0):
    """Ends the whole group that `proc` leads: SIGTERM, then SIGKILL for whatever is left after
    `grace` seconds. Reaps `proc`; returns its exit status."""
    signal_group(proc.pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        proc.poll()
        if proc.returncode is not None and not members(proc.pid):
            break
        time.sleep(0.05)
    signal_group(proc.pid, signal.SIGKILL)
    return proc.wait()


@contextlib.contextmanager
def group(args, grace=5.0, **kwargs):
    """`start` as a context: the group is ended however the block is left."""
    proc = start(args, **kwargs)
    try:
        yield proc
    finally:
        end(proc, grace)
