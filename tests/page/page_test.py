#!/usr/bin/env python3
"""The launcher page's checks in the real WebKitGTK: runs vo_page_runner under a virtual X server
with the check scripts, reads the cases they report through `test_log`, and asserts them group by
group. Several runs, each a fresh page:

- the structure, style and texts, the pure functions and the rendering (page_checks.js,
  view_checks.js);
- the behaviour: one scripted sequence of events, replies, clicks and dialog answers, with the
  page's `voReport` line after each step (behaviour.js);
- the start from a stored language with autoplay (start_checks.js);
- Delete with the question answered by the test switch or not askable (delete_checks.js).

Usage: page_test.py <vo_page_runner>
The runner's whole process group (xvfb-run, Xvfb, the runner, WebKit's processes) is ended on
every path (process_group.py); each run is bounded in time."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import process_group  # noqa: E402

RUNNER = None
# Long enough to overflow the side card's 150 px and the settings panel's field.
INSTALL_DIR = "/home/player/.local/share/games/launchers/velmo-online/stable/Velmo Online"


def run_runner(runner, args, timeout, env_extra=None):
    """Runs the runner under xvfb-run; returns (exit status or None on a time-out, output lines)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VO_")}
    env.update(GDK_BACKEND="x11", GSETTINGS_BACKEND="memory", **(env_extra or {}))
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", runner] + args
    proc = process_group.start(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, env=env)
    status = None
    try:
        out, _ = proc.communicate(timeout=timeout)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        process_group.end(proc)
        out, _ = proc.communicate()
    finally:
        process_group.end(proc)
    return status, out.decode("utf-8", "replace").splitlines()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class Run:
    """One run of the runner: `window.__pageExpect` = `expect`, then case_kit.js and `scripts`
    (file names in this folder); its status, output lines and reported cases."""

    def __init__(self, tmp, scripts, expect, args=(), env=None):
        path = os.path.join(tmp, "expect-%s.js" % scripts[0])
        with open(path, "w", encoding="utf-8") as f:
            f.write("window.__pageExpect = %s;\n" % json.dumps(expect, ensure_ascii=False))
        cmd = ["--script", path, "--script", os.path.join(HERE, "case_kit.js")]
        for script in scripts:
            cmd += ["--script", os.path.join(HERE, script)]
        self.status, self.lines = run_runner(
            RUNNER, cmd + list(args) + ["--out", tmp, "--timeout", "100"], timeout=140,
            env_extra=env)
        self.cases = [json.loads(l[len("page: case "):]) for l in self.lines
                      if l.startswith("page: case ")]
        self.log = "\n".join(self.lines)


class RunChecks:
    """What every run's test class asserts; `out` is its Run."""

    out = None

    def group(self, prefix):
        cases = [c for c in self.out.cases if c["name"].startswith(prefix)]
        self.assertTrue(cases, "no case %r reported:\n%s" % (prefix, self.out.log))
        for c in cases:
            with self.subTest(c["name"]):
                self.assertTrue(c["ok"], json.dumps(c, ensure_ascii=False, indent=1))
        return cases

    def test_the_run_ends_with_every_case_reported(self):
        self.assertEqual(self.out.status, 0, self.out.log)
        done = [l for l in self.out.lines if l.startswith("page: done ")]
        self.assertEqual(done, ["page: done %d" % len(self.out.cases)], self.out.log)
        # Script errors of the page or of the checks (WebKit's console lines included).
        errors = [l for l in self.out.lines
                  if l.startswith("page: error") or "CONSOLE JS ERROR" in l]
        self.assertEqual(errors, [])


class PageTest(RunChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        with open(os.path.join(HERE, "texts.json"), encoding="utf-8") as f:
            texts = json.load(f)
        info = json.dumps({"install_dir": INSTALL_DIR, "lang": ""})
        cls.out = Run(cls.tmp.name, ["page_checks.js", "view_checks.js", "error_line.js"],
                      {"texts": texts, "installDir": INSTALL_DIR}, ["--info", info])
        cls.lines = cls.out.lines
        cls.log = cls.out.log

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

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

    def test_error_text_is_read_whole_in_both_languages(self):
        self.group("error line: ")

    def test_error_sentences(self):
        self.group("err: ")

    def test_progress_line_of_each_phase(self):
        self.group("phase: ")
        self.group("render: ")

    def test_hd_line(self):
        self.group("hd: ")

    def test_server_status_and_news(self):
        self.group("srv: ")
        self.group("news: ")
        self.group("news render: ")

    def test_snapshot_of_the_window(self):
        shots = [l for l in self.lines if l.startswith("page: snapshot ")]
        self.assertTrue(shots, self.log)
        shot = json.loads(shots[0][len("page: snapshot "):])
        self.assertEqual((shot["width"], shot["height"]), (900, 560))
        self.assertEqual(png_size(shot["path"]), (900, 560))


# The keys of a `voReport` line, in their order.
REPORT_KEYS = ["lang", "phase", "phaseClass", "detail", "play", "playDisabled", "repairDisabled",
               "srv", "srvDot", "news", "build", "folder", "free", "hd", "labels"]

# The news document of the behaviour run: 10 items, the first pinned with markup in its title and
# line breaks in its body.
MARKUP_TITLE = '<i>Maintenance</i> <img src=x onerror="window.markupRan=1">'
NEWS = {"items": [{"body": "Servers restart at 10:00.\n\nBack soon.", "date": "2024-06-01",
                   "pinned": True, "title": MARKUP_TITLE}] +
        [{"body": "Body %d" % i, "date": "2024-05-%02d" % i, "pinned": False,
          "title": "News %d" % i} for i in range(2, 11)]}


def news_shown(pinned):
    """Each entry's text as the page shows it, cut to 60 characters."""
    out = []
    for item in NEWS["items"][:8]:
        body = " ".join(item["body"].split())
        text = (pinned if item["pinned"] else "") + item["title"] + item["date"] + body
        out.append(text[:60])
    return out


class BehaviourTest(RunChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        moved = os.path.join(cls.tmp.name, "Games")
        os.mkdir(moved)
        info = {"install_dir": "/home/player/.local/share/Velmo Online", "build": "", "seq": 0,
                "launcher": "0.2.0", "lang": "en", "os": "linux", "autoplay": False,
                "free": 48300000000}
        expect = {"info": info, "movedTo": moved, "markupTitle": MARKUP_TITLE,
                  "newsShown": news_shown("PINNED"), "newsShownTr": news_shown("SABİT")}
        news = {"news": NEWS, "status": {"ok": True, "online": 42}}
        cls.out = Run(cls.tmp.name, ["behaviour.js"], expect,
                      ["--info", json.dumps(info), "--reply", "news=" + json.dumps(news)])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_start(self):
        self.group("start: ")

    def test_a_check_from_query_to_ready(self):
        self.group("check: ")

    def test_hd_line_and_its_pause_button(self):
        self.group("hd: ")

    def test_language_switch(self):
        self.group("lang: ")

    def test_play_retry_and_recheck(self):
        self.group("play: ")

    def test_repair(self):
        self.group("repair: ")

    def test_settings_panel_and_folder_change(self):
        self.group("folder: ")

    def test_delete_asks_first(self):
        self.group("delete: ")

    def test_launcher_update_and_its_failure(self):
        self.group("update: ")

    def test_each_step_sent_its_report(self):
        # The line of `voReport(<step>)`: its keys in order, and what the step's case saw.
        for c in self.out.cases:
            with self.subTest(c["name"]):
                prefix = "page: %s {" % c["name"]
                lines = [l for l in self.out.lines if l.startswith(prefix)]
                self.assertEqual(len(lines), 1, self.out.log)
                pairs = json.loads(lines[0][len(prefix) - 1:], object_pairs_hook=lambda p: p)
                self.assertEqual([k for k, _ in pairs], REPORT_KEYS)
                report = dict(pairs)
                shown = {k: v for k, v in c["got"].items() if k in REPORT_KEYS}
                self.assertEqual({k: report[k] for k in shown}, shown)


class StartTest(RunChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        info = {"lang": "tr", "autoplay": True, "build": "0123456789abcd", "free": 0}
        cls.out = Run(cls.tmp.name, ["start_checks.js"], {}, ["--info", json.dumps(info)])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_stored_language_and_side_card(self):
        self.group("start: ")

    def test_autoplay_presses_play_once(self):
        self.group("autoplay: ")


class DeleteTest(unittest.TestCase):
    # (name, environment, runner options, the calls of Delete)
    RUNS = [
        ("VO_TEST_ASK yes answers without a dialog", {"VO_TEST": "", "VO_TEST_ASK": "yes"}, [],
         [["uninstall_data", {"all": False}]]),
        ("VO_TEST_ASK no answers without a dialog", {"VO_TEST": "1", "VO_TEST_ASK": "no"}, [], []),
        ("a question that cannot be asked counts as no", {}, ["--no-ask"], []),
    ]

    def test_delete_without_a_dialog_on_the_screen(self):
        for name, env, args, calls in self.RUNS:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                run = Run(tmp, ["delete_checks.js"], {"delete": {"name": name, "calls": calls}},
                          args + ["--reply", "uninstall_data=null"], env)
                self.assertEqual(run.status, 0, run.log)
                self.assertEqual([c["name"] for c in run.cases], ["delete: " + name], run.log)
                self.assertTrue(run.cases[0]["ok"], json.dumps(run.cases[0], indent=1))


if __name__ == "__main__":
    RUNNER = sys.argv.pop(1)
    unittest.main(verbosity=2)
