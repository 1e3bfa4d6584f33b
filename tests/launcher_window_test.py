#!/usr/bin/env python3
"""Runs the real launcher in test mode in a virtual X display of its own and reads its test log:
the start line, and the launcher page (served from the embedded table) calling `info` and logging
the reply through `test_log`. Also checks that without a display the launcher ends with status 101.

Usage: launcher_window_test.py <launcher executable>
Every folder the launcher touches is a fresh temporary one; the run is bounded in time. Every
child starts in a process group of its own, which is ended on every path (process_group.py)."""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import process_group  # noqa: E402
import x_display  # noqa: E402

LAUNCHER = None


def launcher_env(home, **extra):
    """The environment of a launcher whose every folder is below `home`: its single-instance
    files too (XDG_RUNTIME_DIR), so that launchers of tests running side by side never meet."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VO_")}
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env.update(
        HOME=home,
        XDG_RUNTIME_DIR=runtime,
        XDG_CONFIG_HOME=os.path.join(home, "config"),
        XDG_DATA_HOME=os.path.join(home, "data"),
        XDG_CACHE_HOME=os.path.join(home, "cache"),
        GDK_BACKEND="x11",
        GSETTINGS_BACKEND="memory",
        VO_NO_SELF_UPDATE="1",
        # Nothing leaves this machine: the page's check and its news find a closed local port.
        VO_PATCH_BASE="http://127.0.0.1:9",
        VO_SITE="http://127.0.0.1:9",
        VO_CONTENT_DIR=os.path.join(home, "no-seed"),
    )
    env.update(extra)
    return env


def wait_for(path, pattern, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            match = re.search(pattern, text, re.M)
            if match:
                return text, match
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read(), None


class LauncherWindowTest(unittest.TestCase):
    def test_page_calls_info_through_the_command_channel(self):
        with tempfile.TemporaryDirectory() as home:
            log = os.path.join(home, "test.log")
            install = os.path.join(home, "games", "Velmo Online")
            # In test mode the launcher takes GDK's X11 backend itself, whatever GDK_BACKEND says
            # (off-screen windows need X11); a Wayland request would find no display here.
            env = launcher_env(home, VO_TEST="", VO_TEST_LOG=log, VO_INSTALL_DIR=install,
                               GDK_BACKEND="wayland")
            with x_display.group([LAUNCHER], env, cwd=home, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL) as proc:
                text, match = wait_for(log, r"^ui: info (\{.*\})$", 40)
                checked, _ = wait_for(log, r"^ui: patch error", 40)
            # Ending the group reached the launcher and the webview's helper processes alike.
            self.assertEqual(process_group.members(proc.pid), [])
            self.assertRegex(text, r"(?m)^launcher 0\.2\.0 start \(pid \d+\)$")
            self.assertIsNotNone(match, text)
            info = json.loads(match.group(1))
            self.assertEqual(list(info), ["install_dir", "build", "seq", "launcher", "lang", "os",
                                          "autoplay", "free"])
            self.assertEqual(info["install_dir"], install)
            self.assertEqual(info["launcher"], "0.2.0")
            self.assertEqual(info["os"], "linux")
            self.assertEqual((info["build"], info["seq"], info["lang"]), ("", 0, ""))
            self.assertGreater(info["free"], 0)
            # The page's check failed offline, and its last "patch" event reached the page, which
            # reports what it shows then: the offline sentence, and RETRY.
            self.assertRegex(checked, r"(?m)^patch: error offline: version server: latest\.json: ")
            report = json.loads(re.search(r"(?m)^ui: patch error (\{.*\})$", checked).group(1))
            self.assertEqual((report["phase"], report["phaseClass"], report["play"]),
                             ("The patch server cannot be reached. Check your internet "
                              "connection and try again.", "err", "RETRY"))
            # install_dir.txt beside settings.json: UTF-16LE after a byte-order mark.
            config = os.path.join(home, "config")
            [bundle] = os.listdir(config)
            with open(os.path.join(config, bundle, "install_dir.txt"), "rb") as f:
                self.assertEqual(f.read(), b"\xff\xfe" + install.encode("utf-16-le"))

    def test_no_display_ends_with_status_101(self):
        with tempfile.TemporaryDirectory() as home:
            env = launcher_env(home)
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            with process_group.group([LAUNCHER], env=env, cwd=home, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE) as proc:
                _, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 101)
            self.assertIn(b"error while running the launcher", err)


if __name__ == "__main__":
    LAUNCHER = sys.argv.pop(1)
    unittest.main()
