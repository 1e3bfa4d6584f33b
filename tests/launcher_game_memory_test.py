#!/usr/bin/env python3
"""What the game's long answers cost the real launcher: its peak resident memory (VmHWM of the
launcher's own process) while the game page asks for long bodies, against the peak of the same
launcher whose page asks for one such body only.

The launcher runs in test mode in a virtual X display against the fake patch server and a release
of the demo game with a 2 MB file added. PLAY comes from a test script once the check is ready;
the game page's own test script (VO_TEST_JS) makes its requests and reports what it got to
"/__test/report". Four endless bodies come from an upstream of this test (VO_ASSET_BASE).

Usage: launcher_game_memory_test.py <launcher> <fake patch server script> <vo_release> <demo game folder>
Every folder is a fresh temporary one; every process group started here is ended on every path."""

import http.server
import json
import os
import random
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import unittest

import launcher_update_test  # noqa: E402
import process_group  # noqa: E402
from launcher_window_test import launcher_env, wait_for  # noqa: E402

LAUNCHER = RELEASE = DEMO_GAME = None
BIG = "assets/big/big.bin"
BIG_BYTES = 2_000_000
MB = 1 << 20

# The launcher page: PLAY now, and again once a check is ready (a PLAY before it is refused; one
# after the game window opened only focuses it).
PLAY_WHEN_READY = (
    "(() => { const vo = window.__VO__; const play = () => vo.invoke('play', {}).catch(() => {}); "
    "vo.listen('patch', (p) => { if (p.phase === 'ready') play(); }); play(); })();")

# The game page: `count` requests of `path` at once (each with a query of its own, so that
# the webview's cache joins none), each read to its end; then the report.
PROBE = """
addEventListener('load', async () => {
  const read = async (i) => {
    let status = 0, bytes = 0;
    try {
      const r = await fetch('%(path)s?i=' + i);
      status = r.status;
      const reader = r.body.getReader();
      for (;;) {
        const {done, value} = await reader.read();
        if (done) return {status, bytes, whole: true};
        bytes += value.length;
      }
    } catch (e) {
      return {status, bytes, whole: false};
    }
  };
  const got = await Promise.all(Array.from({length: %(count)d}, (_, i) => read(i)));
  fetch('/__test/report', {method: 'POST', body: JSON.stringify(got)});
});
"""


def make_release(folder):
    plain = os.path.join(folder, "plain")
    shutil.copytree(DEMO_GAME, plain)
    os.makedirs(os.path.join(plain, os.path.dirname(BIG)))
    with open(os.path.join(plain, BIG), "wb") as f:
        f.write(random.Random(25).randbytes(BIG_BYTES))
    release = os.path.join(folder, "release")
    subprocess.run([RELEASE, plain, release], check=True, stdout=subprocess.DEVNULL, timeout=60)
    return release


class EndlessUpstream:
    """An HTTP server on 127.0.0.1 whose every answer is a body without end."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            piece = b"x" * (64 * 1024)
            try:
                while True:
                    self.wfile.write(piece)
            except OSError:
                pass

        def log_message(self, *args):
            pass

    def __init__(self):
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), self.Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def launcher_pid(group):
    for pid in process_group.members(group):
        try:
            with open("/proc/%d/comm" % pid, encoding="utf-8") as f:
                if f.read().strip() == "velmo-launcher":
                    return pid
        except OSError:
            pass
    return None


def peak_kib(pid):
    with open("/proc/%d/status" % pid, encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class GameMemoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.release = make_release(cls.tmp.name)
        cls.base = None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_probe(self, path, count, **extra):
        """The page's report and the launcher's peak memory in MiB once the page has reported."""
        with tempfile.TemporaryDirectory() as home:
            server = launcher_update_test.Server(self.release)
            proc = None
            try:
                probe = os.path.join(home, "probe.js")
                with open(probe, "w", encoding="utf-8") as f:
                    f.write(PROBE % {"path": path, "count": count})
                script = os.path.join(home, "script.txt")
                with open(script, "w", encoding="utf-8") as f:
                    f.write("1 main %s\n" % PLAY_WHEN_READY)
                log = os.path.join(home, "test.log")
                env = launcher_env(home, VO_TEST="", VO_TEST_LOG=log,
                                   VO_INSTALL_DIR=os.path.join(home, "games"),
                                   VO_PATCH_BASE=server.url("").rstrip("/"),
                                   VO_TEST_SCRIPT=script, VO_TEST_JS=probe, VO_MUTE="", **extra)
                proc = process_group.start(["xvfb-run", "-a", LAUNCHER], env=env, cwd=home,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                text, match = wait_for(log, r"^page report: (.*)$", 240)
                self.assertIsNotNone(match, text)
                pid = launcher_pid(proc.pid)
                self.assertIsNotNone(pid)
                return json.loads(match.group(1)), peak_kib(pid) / 1024
            finally:
                if proc:
                    process_group.end(proc)
                server.stop()

    def peak_without_long_answers(self):
        """The peak of the same launcher whose page asks for the 2 MB file once."""
        if GameMemoryTest.base is None:
            control, GameMemoryTest.base = self.run_probe("/" + BIG, 1)
            self.assertEqual(control, [{"status": 200, "bytes": BIG_BYTES, "whole": True}])
        return GameMemoryTest.base

    def test_200_requests_of_a_2_mb_stored_file_at_once(self):
        # Each holds a piece or two of the file, never the whole of it.
        base = self.peak_without_long_answers()
        many, peak = self.run_probe("/" + BIG, 200)
        self.assertEqual(many, [{"status": 200, "bytes": BIG_BYTES, "whole": True}] * 200)
        print("200 x 2 MB stored: peak %.0f MiB, without them %.0f MiB" % (peak, base),
              file=sys.stderr)
        self.assertLessEqual(peak, base + 450)

    def test_four_endless_upstreams_at_once(self):
        # Each streams through a bounded buffer until the reply's bound (128 MiB) cuts it.
        base = self.peak_without_long_answers()
        upstream = EndlessUpstream()
        try:
            endless, peak = self.run_probe("/assets/endless.bin", 4, VO_ASSET_BASE=upstream.url())
        finally:
            upstream.stop()
        for got in endless:
            # Streamed as it came (a reply held whole would have been answered 502 "offline").
            self.assertEqual((got["status"], got["whole"]), (200, False), got)
            self.assertGreater(got["bytes"], 64 * MB, got)
        print("4 endless upstreams: peak %.0f MiB, without them %.0f MiB" % (peak, base),
              file=sys.stderr)
        self.assertLessEqual(peak, base + 64)


if __name__ == "__main__":
    LAUNCHER, launcher_update_test.SERVER, RELEASE, DEMO_GAME = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main()
