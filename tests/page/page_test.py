#!/usr/bin/env python3
"""The launcher page's checks in the real WebKitGTK: runs vo_page_runner under a virtual X server
with page_checks.js, reads the cases it reports through `test_log`, and asserts them group by
group (structure, style and texts, and the install-folder value shown in order).

Usage: page_test.py <vo_page_runner>
The runner's whole process group (xvfb-run, Xvfb, the runner, WebKit's processes) is ended on
every path; the run is bounded in time."""

import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = None
# Long enough to overflow the side card's 150 px and the settings panel's field.
INSTALL_DIR = "/home/player/.local/share/games/launchers/velmo-online/stable/Velmo Online"


def end_group(proc):
    """Ends the process group that `proc` leads, politely first."""
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            proc.poll()  # reaps our own child, which would otherwise stay in the group
            try:
                os.killpg(proc.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)


def run_runner(runner, args, timeout):
    """Runs the runner under xvfb-run; returns (exit status or None on a time-out, output lines)."""
    env = dict(os.environ, GDK_BACKEND="x11", GSETTINGS_BACKEND="memory")
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", runner] + args
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    status = None
    try:
        out, _ = proc.communicate(timeout=timeout)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        end_group(proc)
        out, _ = proc.communicate()
    finally:
        end_group(proc)
    return status, out.decode("utf-8", "replace").splitlines()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        with open(os.path.join(HERE, "texts.json"), encoding="utf-8") as f:
            texts = json.load(f)
        expect = os.path.join(cls.tmp.name, "expect.js")
        with open(expect, "w", encoding="utf-8") as f:
            f.write("window.__pageExpect = %s;\n" % json.dumps(
                {"texts": texts, "installDir": INSTALL_DIR}, ensure_ascii=False))
        info = json.dumps({"install_dir": INSTALL_DIR, "lang": ""})
        cls.status, cls.lines = run_runner(
            RUNNER, ["--script", expect, "--script", os.path.join(HERE, "page_checks.js"),
                     "--info", info, "--out", cls.tmp.name, "--timeout", "100"], timeout=140)
        cls.cases = []
        for line in cls.lines:
            if line.startswith("page: case "):
                cls.cases.append(json.loads(line[len("page: case "):]))
        cls.log = "\n".join(cls.lines)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def group(self, prefix):
        cases = [c for c in self.cases if c["name"].startswith(prefix)]
        self.assertTrue(cases, "no case %r reported:\n%s" % (prefix, self.log))
        for c in cases:
            with self.subTest(c["name"]):
                self.assertTrue(c["ok"], json.dumps(c, ensure_ascii=False, indent=1))
        return cases

    def test_the_run_ends_with_every_case_reported(self):
        self.assertEqual(self.status, 0, self.log)
        done = [l for l in self.lines if l.startswith("page: done ")]
        self.assertEqual(done, ["page: done %d" % len(self.cases)], self.log)
        # Script errors of the page or of the checks (WebKit's console lines included).
        errors = [l for l in self.lines
                  if l.startswith("page: error") or l.startswith("CONSOLE JS ERROR")]
        self.assertEqual(errors, [])

    def test_the_page_still_renders_info_and_starts_a_check(self):
        # What the end-to-end test and the demo rely on: the "info" line, then one check.
        infos = [l for l in self.lines if l.startswith("page: info ")]
        self.assertTrue(infos, self.log)
        info = json.loads(infos[0][len("page: info "):])
        self.assertEqual(info["install_dir"], INSTALL_DIR)
        self.assertEqual(list(info), ["install_dir", "build", "seq", "launcher", "lang", "os",
                                      "autoplay", "free"])
        self.assertEqual([l for l in self.lines if l.startswith("runner: check ")],
                         ['runner: check {"repair":false}'])

    def test_element_tree_and_initial_states(self):
        self.group("markup: ")
        self.group("initial: ")

    def test_layout_at_900_by_560(self):
        self.group("layout: ")

    def test_style_fonts_and_artwork(self):
        self.group("style: ")

    def test_text_table(self):
        self.group("text: ")

    def test_t_and_mb_cases(self):
        self.group("t: ")
        self.group("mb: ")

    def test_language_rules_and_apply_lang(self):
        self.group("lang: ")

    def test_install_path_keeps_its_end_in_order(self):
        self.group("path: ")

    def test_indeterminate_bar(self):
        self.group("indet: ")

    def test_snapshot_of_the_window(self):
        shots = [l for l in self.lines if l.startswith("page: snapshot ")]
        self.assertTrue(shots, self.log)
        shot = json.loads(shots[0][len("page: snapshot "):])
        self.assertEqual((shot["width"], shot["height"]), (900, 560))
        self.assertEqual(png_size(shot["path"]), (900, 560))


if __name__ == "__main__":
    RUNNER = sys.argv.pop(1)
    unittest.main(verbosity=2)
