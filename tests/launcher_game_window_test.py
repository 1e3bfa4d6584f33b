#!/usr/bin/env python3
"""The game window of the real launcher in test mode in a virtual X display, against the fake
patch server and a release of the demo game (scripts/demo_game): PLAY before the check is ready
and after it, the game page served from the store on the velmo scheme with its start-up scripts,
PLAY again, the close that brings the launcher back and checks again, the webview tweak lines,
and the address's gateway rule.

The launcher is driven as a player would drive it, through a test script (VO_TEST_SCRIPT) whose
steps run script in the launcher page; the game page reports what it sees to "/__test/report"
from a test script of its own (VO_TEST_JS). The test acts on what the launcher has done, never at
a guessed time: the server holds latest.json back until the page has been refused its first PLAY,
and the game window is closed through X11 (on a display of the test's own) once the game page has
reported.

Usage: launcher_game_window_test.py <launcher> <fake patch server script> <vo_release>
                                    <demo game folder> <vo_x11_close>
Every folder is a fresh temporary one; every process group started here is ended on every path."""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

import launcher_update_test  # noqa: E402
import process_group  # noqa: E402
import x_display  # noqa: E402
from launcher_window_test import launcher_env, wait_for  # noqa: E402

LAUNCHER = RELEASE = DEMO_GAME = CLOSE_TOOL = None
ORIGIN = "velmo://velmo.example"

# The launcher page's side: listeners that report through test_log, PLAY before the first check
# is ready (the server holds latest.json back) and once it is, and PLAY again once the game window
# is open (the launcher hides behind it), which only focuses it.
MAIN_HOOKS = """
(() => {
  const vo = window.__VO__;
  const log = (m) => vo.invoke('test_log', {msg: m});
  window.play = (name) => vo.invoke('play', {}).then(
      (v) => log(name + ' resolved ' + JSON.stringify(v)), (e) => log(name + ' rejected ' + e));
  let hidden = false;
  document.addEventListener('visibilitychange', () => {
    log('main ' + document.visibilityState);
    if (document.visibilityState === 'hidden' && !hidden) {
      hidden = true;
      window.play('play again');
    }
  });
  vo.listen('recheck', (p) => log('recheck ' + JSON.stringify(p)));
  let played = false;
  vo.listen('patch', (p) => {
    if (p.phase === 'ready' && !played) {
      played = true;
      window.play('play after the check');
    }
  });
  window.play('play before the check');
})();
"""

# The marker the test writes into the launcher's log just before it closes the game window.
CLOSING = "test: closing the game window"

# The game page's side: what the start-up scripts made of the page, and what it may not do.
GAME_PROBE = """
(() => {
  const warnings = [];
  const warn = console.warn;
  console.warn = function (...args) {
    warnings.push(args.join(' '));
    return warn.apply(this, args);
  };
  const attempt = (f) => {
    try {
      return f();
    } catch (e) {
      return 'threw ' + e.name + ': ' + e.message;
    }
  };
  addEventListener('load', async () => {
    const r = {};
    r.search = location.search;
    r.standalone = navigator.standalone;
    r.desktop = window.voApp && window.voApp.desktop;
    window.voConfig = {gateway: 'wss://elsewhere.example/gw/', asset_base: 'https://cdn/', keep: 1};
    r.config = window.voConfig;
    window.voConfig = 5;
    r.number = window.voConfig;
    r.audio = attempt(() => {
      const ctx = new AudioContext();
      const silent = ctx.destination instanceof GainNode && ctx.destination.gain.value === 0;
      ctx.close();
      return silent ? 'silent' : 'audible';
    });
    r.media = attempt(() => {
      const media = document.createElement('audio');
      media.play().catch(() => {});
      return media.muted && media.volume === 0 ? 'muted' : 'audible';
    });
    r.socket = attempt(() => {
      const ws = new WebSocket('wss://velmo.example/gw/');
      ws.onerror = () => {};
      return ws.url;
    });
    r.warnings = warnings.slice();
    r.api = await fetch('https://velmo.example/api/x').then(
        () => 'fetched', (e) => e.name + ': ' + e.message);
    const map = await fetch('assets/maps2/1002/remake_n.json').then((x) => x.json());
    r.map_hd = 'hd' in map.bg;
    r.interface = typeof window.__VO__;
    r.channel = typeof (window.webkit && window.webkit.messageHandlers &&
                        window.webkit.messageHandlers.vo);
    r.call = attempt(() => {
      window.webkit.messageHandlers.vo.postMessage('{"id":1,"cmd":"uninstall_data","args":{}}');
      return 'sent';
    });
    r.visibility = document.visibilityState;
    r.frames = await new Promise((resolve) => {
      let frames = 0;
      const start = performance.now();
      const tick = (t) => {
        frames++;
        if (t - start < 1000) requestAnimationFrame(tick); else resolve(frames);
      };
      requestAnimationFrame(tick);
    });
    fetch('/__test/report', {method: 'POST', body: JSON.stringify(r)});
  });
})();
"""


def one_line(script):
    """A script as one step line: the test script has one step per line."""
    return " ".join(line.strip() for line in script.strip().splitlines())


def once_the_page_runs(script):
    """Test-script lines that run `script` once in the launcher page, at the first of their times
    at which the page's own script has run (a step before that finds no `voReport`): the page
    may take its time to load on a loaded machine."""
    step = "if (window.voReport && !window.voHooked) { window.voHooked = true; %s }" % (
        one_line(script))
    return ["%g main %s" % (at, step) for at in (1, 2, 3, 4, 6, 8, 11, 15, 20, 30)]


def make_release(folder, hd_bytes=3_000_000):
    """The demo game with an HD group "sharp" of map 1002 holding `hd_bytes` of HD content."""
    plain = os.path.join(folder, "plain")
    shutil.copytree(DEMO_GAME, plain)
    # The HD group: by default slow to come at the test's rate (a 16 KiB piece a second at the
    # least), so the map is served without its HD entry throughout.
    os.makedirs(os.path.join(plain, "hd", "sharp"))
    with open(os.path.join(plain, "hd", "sharp", "textures.bin"), "wb") as f:
        f.write(random.Random(5).randbytes(hd_bytes))
    release = os.path.join(folder, "release")
    subprocess.run([RELEASE, plain, release, "--groups", "--map", "1002=sharp"], check=True,
                   stdout=subprocess.DEVNULL, timeout=60)
    return release


def add_rule(server, rule):
    request = urllib.request.Request(server.url("__control/rules"), method="POST",
                                     data=json.dumps(rule).encode())
    urllib.request.urlopen(request, timeout=10).close()


def open_gate(server, gate):
    """Lets the replies held by the rule key "gate": `gate` go (tests/fake_patch_server.py)."""
    request = urllib.request.Request(server.url("__control/open"), method="POST",
                                     data=json.dumps({"gate": gate}).encode())
    urllib.request.urlopen(request, timeout=10).close()


class Run:
    """One launcher in test mode on its own home and its own X display, with its test script,
    against the server."""

    def __init__(self, home, server, steps, **extra):
        self.home = home
        self.log = os.path.join(home, "test.log")
        script = os.path.join(home, "script.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write("".join("%s\n" % s for s in steps))
        self.install = os.path.join(home, "games")
        env = launcher_env(home, VO_TEST="", VO_TEST_LOG=self.log, VO_INSTALL_DIR=self.install,
                           VO_PATCH_BASE=server.url("").rstrip("/"), VO_TEST_SCRIPT=script,
                           # The HD group stays incomplete throughout.
                           VO_HD_RATE="0.001")
        env.update(extra)
        self.display = x_display.Display()
        try:
            self.proc = process_group.start([LAUNCHER], env=self.display.env(env), cwd=home,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except BaseException:
            self.display.end()
            raise

    def wait(self, pattern, seconds=60):
        text, match = wait_for(self.log, pattern, seconds)
        if match is None:
            raise AssertionError("no line %r in:\n%s" % (pattern, text))
        return text, match

    def close_game(self):
        """Closes the game window as its close button would; the launcher window must be hidden
        (only the game window is mapped then). The test's marker line CLOSING comes first in the
        log. A close that the launcher never acts on (seen rarely on a loaded machine with X11
        close messages) is asked once more while the launcher window is still hidden."""
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(CLOSING + "\n")
        for _ in range(2):
            status, said = x_display.close_windows(CLOSE_TOOL, self.proc.pid, self.display.name)
            if status != 0:
                raise AssertionError("the game window could not be asked to close: " + said)
            text, shown = wait_for(self.log, r"^ui: main visible$", 30)
            if shown:
                return
        raise AssertionError("the game window did not close:\n" + text)

    def end(self):
        try:
            process_group.end(self.proc)
        finally:
            self.display.end()


class GameWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.release = make_release(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_launcher(self, steps, body, hold_latest=False, **extra):
        """Runs `body(run, server)` with a launcher on a fresh home; with `hold_latest` the
        server holds the first latest.json back until the test opens the gate "latest"."""
        with tempfile.TemporaryDirectory() as home:
            server = launcher_update_test.Server(self.release)
            run = None
            try:
                if hold_latest:
                    add_rule(server, {"path": "/latest.json", "count": 1, "gate": "latest"})
                run = Run(home, server, steps, **extra)
                body(run, server)
            finally:
                if run:
                    run.end()
                server.stop()

    def test_play_opens_the_game_from_the_store_and_closing_it_checks_again(self):
        def body(run, server):
            # The check is held until PLAY was refused; then it ends ready and PLAY opens the game.
            run.wait(r"^ui: play before the check rejected ", 120)
            open_gate(server, "latest")
            # PLAY again while the game window is open, and the game page's report: then the
            # game window closes, the launcher comes back and checks again.
            run.wait(r"^ui: play again resolved ", 120)
            run.wait(r"^page report: ", 120)
            run.close_game()
            run.wait(r"^ui: recheck null$", 60)
            text, _ = run.wait(r"^%s$(?:.*\n)*patch: ready build b1" % CLOSING, 120)
            lines = text.splitlines()

            def index(line):
                self.assertIn(line, lines, text)
                return lines.index(line)

            # The start line, then the lines of what the setup step queued.
            start = index(next(l for l in lines if l.startswith("launcher 0.2.0 start")))
            self.assertEqual(lines[start + 1], "launcher window insets: no inset API")
            self.assertEqual(lines[start + 2:start + 4],
                             ["test window: occlusion detection SPI missing"] * 2)

            # While latest.json is held back the check has not opened a store: no window.
            refused = index("ui: play before the check rejected not ready")
            opening = index("play: opening the game window")
            first_ready = next(i for i, l in enumerate(lines) if l.startswith("patch: ready"))
            self.assertLess(refused, first_ready)
            self.assertLess(first_ready, opening)
            self.assertEqual(lines.count("play: opening the game window"), 1)
            index("ui: play after the check resolved null")
            # The tweaks of the game window: its test-window treatment, insets and 60 fps.
            tweaks = lines[opening + 1:]
            for line in ["game window insets: no inset API",
                         "game window: 60 fps preference off (feature flag, read back)"]:
                self.assertIn(line, tweaks, text)
            self.assertGreaterEqual(
                tweaks.count("test window: occlusion detection SPI missing"), 3, text)

            # The page and what it asked for came from the store: the page with the test
            # gateway, its script, a byte range of its picture, and the map without its HD entry.
            page = [l for l in lines if l.startswith("game: ") and " " + ORIGIN + "/oyna" in l]
            self.assertEqual(len(page), 1, text)  # one load: PLAY again only focused
            self.assertRegex(page[0], r"^game: 200 local velmo://velmo\.example/oyna"
                                      r"\?gw=ws://127\.0\.0\.1:9/ \d+B \d+ms$")
            self.assertTrue(any(re.match(r"game: 200 local velmo://velmo\.example/game\.js ", l)
                                for l in lines), text)
            self.assertTrue(any(re.match(r"game: 206 local velmo://velmo\.example/assets/"
                                         r"emblem\.svg 64B ", l) for l in lines), text)
            maps = [l for l in lines if "/assets/maps2/1002/remake_n.json" in l]
            self.assertTrue(maps and all(l.startswith("game: 200 local ") for l in maps), text)

            report = json.loads(next(l for l in lines if l.startswith("page report: "))[13:])
            self.assertEqual(report["search"], "?gw=ws://127.0.0.1:9/")
            self.assertIs(report["standalone"], True)
            self.assertEqual(report["desktop"], 1)
            self.assertEqual(report["config"], {"gateway": "wss://velmo.example/gw/",
                                                "asset_base": "", "keep": 1})
            self.assertEqual(report["number"], 5)
            self.assertEqual(report["audio"], "silent")  # VO_MUTE is set to the empty text
            self.assertEqual(report["media"], "muted")
            self.assertEqual(report["socket"], "ws://127.0.0.1:9/")
            self.assertIn("test guard: WebSocket wss://velmo.example/gw/ blocked",
                          report["warnings"])
            self.assertEqual(report["api"], "TypeError: test guard: https://velmo.example/api/x")
            self.assertIs(report["map_hd"], False)
            # The game window has no command channel at all: nothing it sends reaches a body.
            self.assertEqual((report["interface"], report["channel"]), ("undefined", "undefined"))
            self.assertTrue(report["call"].startswith("threw TypeError"), report["call"])
            self.assertFalse(any(l.startswith("uninstall:") for l in lines))
            self.assertTrue(os.path.isdir(os.path.join(run.install, "packs")))
            # The hidden test window's page renders as a visible one: it gets animation frames (an
            # unmapped window's page gets none; how many depends on the machine's load).
            self.assertEqual(report["visibility"], "visible")
            self.assertGreater(report["frames"], 0)

            # The launcher hid while the game was open; PLAY again only focused the window.
            hidden = index("ui: main hidden")
            self.assertLess(opening, hidden)
            again = index("ui: play again resolved null")
            closing = index(CLOSING)
            self.assertLess(again, closing)
            # The close: the launcher is back, its page hears "recheck" and a check runs.
            self.assertLess(closing, index("ui: main visible"))
            self.assertLess(closing, index("ui: recheck null"))
            second_ready = max(i for i, l in enumerate(lines) if l.startswith("patch: ready"))
            self.assertLess(closing, second_ready)
            self.assertEqual(sum(l.startswith("patch: ready") for l in lines), 2)

        self.run_launcher(once_the_page_runs(MAIN_HOOKS), body, hold_latest=True,
                          VO_TEST_JS=self.probe_file(), VO_MUTE="")

    def probe_file(self):
        path = os.path.join(self.tmp.name, "probe.js")
        with open(path, "w", encoding="utf-8") as f:
            f.write(GAME_PROBE)
        return path

    def test_the_gateway_rule_of_the_test_query(self):
        cases = [("?map=1", "?map=1&gw=ws://127.0.0.1:9/"),
                 ("?gw=ws%3A%2F%2Flocalhost%3A8080%2F", "?gw=ws%3A%2F%2Flocalhost%3A8080%2F")]
        for query, address_query in cases:
            with self.subTest(query=query):
                def body(run, server):
                    run.wait(r"^play: opening the game window$", 120)
                    text, match = run.wait(r"^game: \d+ \w+ velmo://velmo\.example/oyna\S* ", 60)
                    self.assertEqual(match.group(0), "game: 200 local " + ORIGIN + "/oyna" +
                                     address_query + " ", text)
                    self.assertNotRegex(text, r"(?m)^game window: ")  # VO_FPS60 is set
                self.run_launcher(once_the_page_runs(MAIN_HOOKS), body, VO_TEST_QUERY=query,
                                  VO_FPS60="")


if __name__ == "__main__":
    LAUNCHER, launcher_update_test.SERVER, RELEASE, DEMO_GAME, CLOSE_TOOL = sys.argv[1:6]
    del sys.argv[1:6]
    unittest.main()
