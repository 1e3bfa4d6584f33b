#!/usr/bin/env python3
"""The test harness's snapshots and page reports with the real launcher in test mode in a virtual
X display, against the fake patch server and a release of the demo game (scripts/demo_game) with
an HD group: VO_SNAP and VO_SNAP_AT write TIFF snapshots of the visible windows (the launcher
window at 900 x 560, the game window at VO_GAME_SIZE), with their two "webview" lines; the game
page reports what it shows through "/__test/report", its frame rate counted while the test window
is hidden off-screen, and its map with or without the HD entry as the HD group is there or not.
Without test mode neither runner starts and `test_log` writes nothing, whatever the other
switches say.

Usage: launcher_snapshot_test.py <launcher> <fake patch server script> <vo_release>
                                 <demo game folder> <vo_image_info>
Every folder is a fresh temporary one; every process group started here is ended on every path."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import launcher_game_window_test as game_test  # noqa: E402
import launcher_update_test  # noqa: E402
import process_group  # noqa: E402
from launcher_window_test import launcher_env, wait_for  # noqa: E402

LAUNCHER = IMAGE_INFO = None

# PLAY once the launcher page's check is ready, as a player would press it: at once when the page
# already shows the game ready (a fast check has sent its "ready" before this step runs), else on
# the "patch" record that makes it ready. The state is read and the listener installed in one
# turn of the page's event loop, so no record slips between the two; the page's own listener,
# registered first, has rendered each record before this one hears it. (In a block of its own: the
# page's script has top-level names of its own.)
PLAY_WHEN = """
{
  const vo = window.__VO__;
  const $ = (id) => document.getElementById(id);
  let pressed = false;
  const stops = [];
  const pressWhenReady = () => {
    if (pressed || $('playBtn').disabled || $('playBtn').dataset.retry || !(%s)) return;
    pressed = true;
    stops.forEach((stop) => stop());
    vo.invoke('play', {});
  };
  stops.push(vo.listen('patch', pressWhenReady), vo.listen('hd', pressWhenReady));
  pressWhenReady();
}
"""
PLAY_WHEN_READY = game_test.one_line(PLAY_WHEN % "true")
# The same once the HD line also says that every HD file is there (it then shows no button).
PLAY_WHEN_HD_IS_DONE = game_test.one_line(
    PLAY_WHEN % "!$('hdLine').hidden && $('hdBtn').hidden")

REPORT_KEYS = ["title", "rafHz", "text", "inputs", "map", "mapHd", "hdTile", "hdTileStatus",
               "view"]


def rect(width, height):
    return ("CGRect { origin: CGPoint { x: 0.0, y: 0.0 }, size: CGSize { width: %d.0, height: "
            "%d.0 } }" % (width, height))


def image_info(*paths):
    """{file name: "format WxH[ alpha]"} as gdk-pixbuf decodes each file whole."""
    out = subprocess.run([IMAGE_INFO, *paths], capture_output=True, text=True, timeout=60).stdout
    found = {}
    for line in out.splitlines():
        path, _, what = line.rpartition(": ")
        found[os.path.basename(path)] = what
    return found


class SnapshotTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # An HD group of 200 kB: complete at once without a rate limit, never at 1 kB/s.
        cls.release = game_test.make_release(cls.tmp.name, hd_bytes=200_000)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def launch(self, home, server, steps, **extra):
        """A launcher on its own home against `server`, with `steps` as its test script; its
        standard error goes to home/stderr.txt (and, in test mode, to its test log)."""
        script = os.path.join(home, "script.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write("".join("%s\n" % s for s in steps))
        env = launcher_env(home, VO_INSTALL_DIR=os.path.join(home, "games"),
                           VO_PATCH_BASE=server.url("").rstrip("/"), VO_TEST_SCRIPT=script)
        env.update(extra)
        self.stderr = open(os.path.join(home, "stderr.txt"), "wb")
        self.addCleanup(self.stderr.close)
        proc = process_group.start(["xvfb-run", "-a", LAUNCHER], env=env, cwd=home,
                                   stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.addCleanup(process_group.end, proc)
        return proc

    def server(self, hold_latest=False):
        """A fake patch server for one test; with `hold_latest` it holds the first latest.json
        back until the test opens the gate "latest"."""
        server = launcher_update_test.Server(self.release)
        self.addCleanup(server.stop)
        if hold_latest:
            game_test.add_rule(server, {"path": "/latest.json", "count": 1, "gate": "latest"})
        return server

    def wait_for_file(self, path, seconds):
        deadline = time.monotonic() + seconds
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError("no file " + path)
            time.sleep(0.1)

    def wait(self, log, pattern, seconds):
        text, match = wait_for(log, pattern, seconds)
        if match is None:
            raise AssertionError("no line %r in:\n%s" % (pattern, text))
        return text, match

    def report(self, text):
        line = next(l for l in text.splitlines() if l.startswith("page report: "))
        return json.loads(line[len("page report: "):], object_pairs_hook=lambda kv: kv)

    def test_snapshots_of_the_visible_windows_and_the_report_while_hd_is_missing(self):
        with tempfile.TemporaryDirectory() as home:
            snaps = os.path.join(home, "snaps")
            os.makedirs(snaps)
            log = os.path.join(home, "test.log")
            # latest.json held back until the snapshot at 4 s is there: the launcher window is the
            # only one at 2 s and 4 s; the game is open at 20 s, and the launcher window hidden.
            server = self.server(hold_latest=True)
            self.launch(home, server, game_test.once_the_page_runs(PLAY_WHEN_READY),
                        VO_TEST="", VO_TEST_LOG=log, VO_SNAP=snaps, VO_SNAP_AT=" 2,x,4 ,+20,",
                        VO_GAME_SIZE="1600x900", VO_HD_RATE="0.001")
            self.wait_for_file(os.path.join(snaps, "4s-main.tiff"), 60)
            game_test.open_gate(server, "latest")
            text, _ = self.wait(log, r"^page report: ", 90)
            lines = text.splitlines()
            for _ in range(50):  # the last snapshot is written by the main loop, soon after
                if os.path.exists(os.path.join(snaps, "20s-game.tiff")):
                    break
                time.sleep(0.1)

            self.assertEqual(sorted(os.listdir(snaps)),
                             ["20s-game.tiff", "2s-main.tiff", "4s-main.tiff"], text)
            found = image_info(*(os.path.join(snaps, n) for n in os.listdir(snaps)))
            self.assertEqual(found, {"2s-main.tiff": "tiff 900x560 alpha",
                                     "4s-main.tiff": "tiff 900x560 alpha",
                                     "20s-game.tiff": "tiff 1600x900 alpha"})
            self.assertEqual(
                [l for l in lines if l.startswith("webview ")],
                ["webview main: pageZoom 1 magnification 1",
                 "webview main: frame %s superview %s" % (rect(900, 560), rect(900, 560))] * 2 +
                ["webview game: pageZoom 1 magnification 1",
                 "webview game: frame %s superview %s" % (rect(1600, 900), rect(1600, 900))],
                text)

            report = self.report(text)
            self.assertEqual([k for k, _ in report], REPORT_KEYS)
            report = dict(report)
            self.assertEqual(report["title"], "Velmo Online")
            # The game window is the test window: off-screen, transparent, and still rendering.
            self.assertIsInstance(report["rafHz"], (int, float), report)
            self.assertGreater(report["rafHz"], 0)
            self.assertIn("The demo game", report["text"])
            self.assertEqual(report["inputs"], [])
            self.assertEqual(report["map"], "1002/remake_n")
            self.assertIs(report["mapHd"], False)  # the HD group is far from complete
            self.assertEqual((report["hdTile"], report["hdTileStatus"]), ("", 0))
            view = dict(report["view"])
            self.assertEqual((view["iw"], view["ih"]), (1600, 900))
            self.assertIs(view["hero"], False)
            self.assertNotIn("zoom", view)  # the demo game has no client object
            self.assertEqual(view["canvases"], [])

    def test_the_report_sees_the_hd_entry_once_the_group_is_complete(self):
        with tempfile.TemporaryDirectory() as home:
            snaps = os.path.join(home, "snaps")
            os.makedirs(snaps)
            log = os.path.join(home, "test.log")
            # No rate limit: the 200 kB group is complete soon after the check, and PLAY waits for
            # it, so every round's report comes from a page opened after it; the first one counts.
            self.launch(home, self.server(), game_test.once_the_page_runs(PLAY_WHEN_HD_IS_DONE),
                        VO_TEST="", VO_TEST_LOG=log, VO_SNAP=snaps, VO_SNAP_AT="15,30,45,60",
                        VO_HD_RATE="0", VO_TEST_HDFILE="hd/sharp/textures.bin")
            text, _ = self.wait(log, r"^page report: ", 90)
            report = dict(self.report(text))
            self.assertIs(report["mapHd"], True, text)
            self.assertEqual((report["hdTile"], report["hdTileStatus"]),
                             ("hd/sharp/textures.bin", 200))
            self.assertIn("game: 200 local velmo://velmo.example/hd/sharp/textures.bin", text)

    def test_without_test_mode_no_runner_starts_and_test_log_writes_nothing(self):
        with tempfile.TemporaryDirectory() as home:
            snaps = os.path.join(home, "snaps")
            os.makedirs(snaps)
            log = os.path.join(home, "test.log")
            say = "window.__VO__.invoke('test_log', {msg: 'from the script'})"
            proc = self.launch(home, self.server(), ["1 main " + say, "3 @close main"],
                               VO_TEST_LOG=log, VO_SNAP=snaps, VO_SNAP_AT="1,2",
                               VO_TEST_HDFILE="x", VO_TEST_MAP="y")
            errors = os.path.join(home, "stderr.txt")
            # The page has loaded and checked (it calls test_log with what it shows after each
            # check); then past every time of both runners.
            self.wait(errors, r"^patch: ready build b1", 90)
            time.sleep(6)
            with open(errors, encoding="utf-8", errors="replace") as f:
                text = f.read()
            self.assertIsNone(proc.poll(), text)  # the step "3 @close main" never ran
            self.assertEqual(os.listdir(snaps), [])
            self.assertFalse(os.path.exists(log))
            self.assertNotRegex(text, r"(?m)^(ui|test script|webview \w+|launcher 0\.2\.0 start)",
                                text)


if __name__ == "__main__":
    (LAUNCHER, launcher_update_test.SERVER, game_test.RELEASE, game_test.DEMO_GAME,
     IMAGE_INFO) = sys.argv[1:6]
    del sys.argv[1:6]
    unittest.main()
