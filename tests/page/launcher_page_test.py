#!/usr/bin/env python3
"""The launcher page in the real launcher: the launcher in test mode in a virtual X display
against the fake patch server, which also serves the site's news and status documents (VO_SITE)
and a launcher update document. What the page shows is read from the test log, where the page
reports itself ("ui: <tag> {what it shows}", the `voReport` line) when it has its news, at each new
phase of its progress line, at the end of each check, when its HD line changes state and at the
launcher update's events.

Usage: launcher_page_test.py <launcher> <fake patch server script> <vo_release> <vo_keytool>
                             <bundle identifier>
Every folder is a fresh temporary one; every process group started here is ended on every path."""

import glob
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import process_group  # noqa: E402
from close_during_download_test import read_text, write  # noqa: E402
from launcher_window_test import launcher_env  # noqa: E402

LAUNCHER = SERVER = RELEASE = KEYTOOL = BUNDLE = None
UPDATE_DOC = "desktop/launcher/linux-" + os.uname().machine + ".json"
UPDATE_ENDPOINT = "desktop/launcher/{{target}}-{{arch}}.json"
CLOSED = "http://127.0.0.1:9"  # nothing listens there: the patch server "cannot be reached"

READY = "The game is up to date. Have fun!"
OFFLINE = {
    "en": "The patch server cannot be reached. Check your internet connection and try again.",
    "tr": "Yama sunucusuna ulaşılamıyor. İnternet bağlantını denetleyip tekrar dene.",
}
MARKUP_TITLE = '<i>Bakım</i> <img src=x onerror="window.markupRan=1">'
NEWS = {"items": [{"pinned": True, "title": MARKUP_TITLE, "date": "2024-06-01",
                   "body": "Sunucular 10:00'da\nyeniden başlar.\n\nKısa sürer."}] +
        [{"pinned": False, "title": "Haber %d" % i, "date": "2024-05-%02d" % i,
          "body": "Metin %d" % i} for i in range(2, 11)]}
FIRST_ENTRY = ("PINNED" + MARKUP_TITLE + "2024-06-01" +
               "Sunucular 10:00'da yeniden başlar. Kısa sürer.")[:60]


def run_tool(args):
    proc = process_group.start(args, stdout=subprocess.DEVNULL)
    try:
        if proc.wait(60) != 0:
            raise RuntimeError("%s failed" % os.path.basename(args[0]))
    finally:
        process_group.end(proc)


def make_release(folder):
    """A release whose one base pack is 5,000,000 bytes, and one HD group of 2 MB."""
    plain = os.path.join(folder, "plain")
    rng = random.Random(18)
    write(os.path.join(plain, "oyna"), b"<!doctype html><title>Velmo Online</title>\n")
    write(os.path.join(plain, "hd", "sharp", "textures.bin"), rng.randbytes(2_000_000))
    release = os.path.join(folder, "release")
    # The pack's size is its files' sizes plus a small fixed part: one trial release tells it.
    world = os.path.join(plain, "assets", "world.bin")
    write(world, rng.randbytes(4_000_000))
    run_tool([RELEASE, plain, release + "-trial", "--groups"])
    with open(os.path.join(release + "-trial", "manifest.json"), encoding="utf-8") as f:
        overhead = json.load(f)["packs"]["base"][0] - 4_000_000
    write(world, rng.randbytes(5_000_000 - overhead))
    run_tool([RELEASE, plain, release, "--groups"])
    with open(os.path.join(release, "manifest.json"), encoding="utf-8") as f:
        assert json.load(f)["packs"]["base"][0] == 5_000_000
    return release


class Server:
    """The fake patch server: the release at /, two sites and the launcher update at /desktop."""

    def __init__(self, folder, release):
        os.makedirs(os.path.join(folder, "desktop"), exist_ok=True)
        site = os.path.join(folder, "site-up", "gw", "site")
        write(os.path.join(site, "news.json"), json.dumps(NEWS).encode())
        write(os.path.join(site, "status.json"), b'{"ok": true, "online": 42}')
        site = os.path.join(folder, "site-html", "gw", "site")
        write(os.path.join(site, "news.json"), json.dumps(NEWS).encode())
        write(os.path.join(site, "status.json"), b"<!doctype html><h1>502 Bad Gateway</h1>")
        # The update document arrives 3 s after it is asked for, when the page listens; the base
        # pack comes at about 3 MB/s, so that the page sees its download under way.
        rules = os.path.join(folder, "rules.json")
        with open(rules, "w", encoding="utf-8") as f:
            json.dump([{"path": "/" + UPDATE_DOC, "delay": 3},
                       {"path": "/packs/base.vop", "trickle": [65536, 0.02]}], f)
        self.proc = process_group.start(
            [sys.executable, SERVER, "--root", release, "--rules", rules,
             "--mount", "/site-up=" + os.path.join(folder, "site-up"),
             "--mount", "/site-html=" + os.path.join(folder, "site-html"),
             "--mount", "/desktop=" + os.path.join(folder, "desktop"),
             "--lifetime", "280", "--stdin-watch"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        first_line = self.proc.stdout.readline().decode()  # "port N"
        if not first_line.startswith("port "):
            process_group.end(self.proc)
            raise RuntimeError("the fake patch server did not start")
        self.base = "http://127.0.0.1:" + first_line.split()[1]

    def url(self, path):
        return self.base + "/" + path

    def end(self):
        process_group.end(self.proc)
        self.proc.stdin.close()
        self.proc.stdout.close()


def offer_update(folder, server):
    """A launcher update 9.9.9 whose signature is made with a key the launcher does not know."""
    desktop = os.path.join(folder, "desktop")
    offered = os.path.join(desktop, "files", "velmo-launcher-9.9.9")
    write(offered, b"#!/bin/sh\nexit 0\n")
    os.makedirs(os.path.join(desktop, "launcher"), exist_ok=True)
    run_tool([KEYTOOL, "generate", folder, "other"])
    run_tool([RELEASE, "--update-document", offered, os.path.join(folder, UPDATE_DOC),
              "--version", "9.9.9", "--url", server.url("desktop/files/velmo-launcher-9.9.9"),
              "--key", os.path.join(folder, "other.key")])


def reports(text):
    """The page's reports in the test log, oldest first: (tag, what the page showed)."""
    out = []
    for m in re.finditer(r"(?m)^ui: (.*?) (\{.*\})$", text):
        try:
            out.append((m.group(1), json.loads(m.group(2))))
        except ValueError:
            pass  # the "info" line's record is no report
    return [(tag, r) for tag, r in out if "phase" in r]


class Launch:
    """One real launcher in `home`, in a process group of its own, with its own test log."""

    def __init__(self, home, settings=None, log="test.log", **env):
        self.log = os.path.join(home, log)
        if settings is not None:
            config = os.path.join(home, "config", BUNDLE)
            write(os.path.join(config, "settings.json"), json.dumps(settings).encode())
        self.install = os.path.join(home, "install")
        environment = launcher_env(home, VO_TEST="", VO_TEST_LOG=self.log,
                                   VO_INSTALL_DIR=self.install, **env)
        if "VO_UPDATE_ENDPOINT" in env:
            environment.pop("VO_NO_SELF_UPDATE")
        self.proc = process_group.start(["xvfb-run", "-a", LAUNCHER], env=environment, cwd=home,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def text(self):
        return read_text(self.log)

    def wait(self, tags, seconds=60):
        """Waits until every tag of `tags` has been reported; returns the reports."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            got = reports(self.text())
            if set(tags) <= {tag for tag, _ in got}:
                return got
            time.sleep(0.1)
        raise AssertionError("no report %s in:\n%s" % (tags, self.text()))

    def end(self):
        process_group.end(self.proc)


def first(got, tag):
    return next(r for t, r in got if t == tag)


class LauncherPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.server = None
        release = make_release(cls.tmp.name)
        cls.server = Server(cls.tmp.name, release)
        offer_update(cls.tmp.name, cls.server)

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            cls.server.end()
        cls.tmp.cleanup()

    def launch(self, body, settings=None, **env):
        with tempfile.TemporaryDirectory() as home:
            launch = Launch(home, settings, **env)
            try:
                body(launch)
            finally:
                launch.end()

    def test_first_start_with_the_server_down(self):
        for lang, play, settings in (("en", "RETRY", None),
                                     ("tr", "TEKRAR DENE", {"lang": "tr"})):
            with self.subTest(lang):
                def body(launch):
                    got = launch.wait(["news", "patch error"])
                    error = first(got, "patch error")
                    self.assertEqual(
                        {k: error[k] for k in ("lang", "phase", "phaseClass", "play",
                                               "playDisabled", "repairDisabled", "build")},
                        {"lang": lang, "phase": OFFLINE[lang], "phaseClass": "err", "play": play,
                         "playDisabled": False, "repairDisabled": False, "build": "-"})
                    self.assertEqual(error["folder"], launch.install)
                    self.assertRegex(error["free"], r"^\d+\.\d+ [GM]B$")
                    # Nothing was installed.
                    self.assertEqual(glob.glob(os.path.join(launch.install, "packs", "*")), [])
                    # A status page that is HTML: the servers count as unreachable; the news
                    # document of the same site is shown.
                    news = first(got, "news")
                    self.assertEqual((news["srvDot"], len(news["news"])), ("dot off", 8))
                    self.assertEqual(news["srv"], {"en": "Server unreachable",
                                                   "tr": "Sunucuya ulaşılamadı"}[lang])
                self.launch(body, settings, VO_PATCH_BASE=CLOSED,
                            VO_SITE=self.server.url("site-html"))

    def test_fresh_install_news_hd_line_and_a_repair(self):
        with tempfile.TemporaryDirectory() as home:
            env = dict(VO_PATCH_BASE=self.server.base, VO_SITE=self.server.url("site-up"),
                       VO_HD_RATE="1")
            launch = Launch(home, **env)
            try:
                got = launch.wait(["news", "patch ready", "hd finished"])
            finally:
                launch.end()
            self.assertEqual([t for t, _ in got if t.startswith("patch ")],
                             ["patch query", "patch download", "patch ready"])
            self.assertEqual(first(got, "patch query")["phase"], "Checking version…")
            download = first(got, "patch download")
            self.assertRegex(download["phase"], r"^Downloading patch · \d+ %$")
            self.assertRegex(download["detail"],
                             r"^(\d+\.\d MB/s · )?[\d.]+ [KM]B / 5\.0 MB · [\d.]+ [KM]B left$")
            self.assertEqual((download["playDisabled"], download["repairDisabled"]), (True, True))
            ready = first(got, "patch ready")
            self.assertEqual(
                {k: ready[k] for k in ("phase", "phaseClass", "detail", "play", "playDisabled",
                                       "repairDisabled", "build")},
                {"phase": READY, "phaseClass": "ok", "detail": "5.0 MB downloaded.",
                 "play": "PLAY", "playDisabled": False, "repairDisabled": False, "build": "b1"})
            self.assertTrue(os.path.isfile(os.path.join(home, "install", "packs", "base.vop")))
            # The HD line: its percent and sizes while the group downloads, then done.
            self.assertRegex(first(got, "hd running")["hd"],
                             r"^Remaining game files: \d+ %( · \d+\.\d MB/s)? · .+ / 2\.0 MB$")
            self.assertEqual(first(got, "hd finished")["hd"], "All game files ready")
            # The news: 8 of 10 entries, the pinned first one with its title's markup as text
            # and its body on one line; the servers up.
            news = first(got, "news")
            self.assertEqual(len(news["news"]), 8)
            self.assertEqual(news["news"][0], FIRST_ENTRY)
            self.assertEqual((news["srv"], news["srvDot"]),
                             ("Server online · 42 playing", "dot on"))

            # Started again as a repair (the test switch VO_REPAIR): the installed files are
            # verified, none is damaged, nothing is downloaded.
            launch = Launch(home, log="repair.log", VO_REPAIR="", **env)
            try:
                got = launch.wait(["patch ready"])
            finally:
                launch.end()
            self.assertEqual([t for t, _ in got if t.startswith("patch ")],
                             ["patch query", "patch verify", "patch ready"])
            self.assertRegex(first(got, "patch verify")["phase"], r"^Verifying files · \d+ %$")
            ready = first(got, "patch ready")
            self.assertEqual((ready["phase"], ready["detail"]), (READY, ""))

    def test_launcher_update_announced_and_failed(self):
        def body(launch):
            got = launch.wait(["patch error", "launcher-update", "launcher-update-failed"])
            self.assertEqual([t for t, _ in got if not t.startswith("news")],
                             ["patch query", "patch error", "launcher-update",
                              "launcher-update-failed"])
            announced = first(got, "launcher-update")
            self.assertEqual((announced["phase"], announced["detail"], announced["play"]),
                             ("Updating the launcher (9.9.9)…", "", "RETRY"))
            # The failure puts back the check's own line, with the notice in the detail line.
            failed = first(got, "launcher-update-failed")
            self.assertEqual(
                (failed["phase"], failed["phaseClass"], failed["detail"], failed["play"]),
                (OFFLINE["en"], "err", "The launcher update could not be installed; continuing "
                 "with this version.", "RETRY"))
            self.assertIn("launcher update: refused / failed: ", launch.text())
        self.launch(body, VO_PATCH_BASE=CLOSED, VO_SITE=self.server.url("site-up"),
                    VO_UPDATE_ENDPOINT=self.server.url(UPDATE_ENDPOINT))


if __name__ == "__main__":
    LAUNCHER, SERVER, RELEASE, KEYTOOL, BUNDLE = sys.argv[1:6]
    del sys.argv[1:6]
    unittest.main(verbosity=2)
