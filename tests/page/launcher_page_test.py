#!/usr/bin/env python3
"""The launcher page in the real launcher: the launcher in test mode in a virtual X display
against the fake patch server, which also serves the site's news and status documents (VO_SITE)
and a launcher update document. What the page shows is read from the test log, where the page
reports itself ("ui: <tag> {what it shows}", the `voReport` line) when it has its news, at each new
phase of its progress line, at the end of each check, when its HD line changes state and at the
launcher update's events. Where a player would act, a test script (VO_TEST_SCRIPT) runs script in
the page that clicks its buttons or calls `voChangeFolder`, reports what the page shows at the
moments in between; the core's own lines ("play: ...", "patch: ready ...", "uninstall: ...") come
to the same log. The test acts on what the page has reported, never at a guessed time: the
launcher update's document is held back until the page has shown its check's end, and the game
window is closed through X11 (on a display of the test's own) once the page has reported the move
it refused.

Usage: launcher_page_test.py <launcher> <fake patch server script> <vo_release> <vo_keytool>
                             <bundle identifier> <vo_x11_close>
Every folder is a fresh temporary one; every process group started here is ended on every path."""

import glob
import hashlib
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
import x_display  # noqa: E402
from close_during_download_test import read_text, write  # noqa: E402
from launcher_game_window_test import open_gate  # noqa: E402
from launcher_window_test import launcher_env  # noqa: E402

LAUNCHER = SERVER = RELEASE = KEYTOOL = BUNDLE = CLOSE_TOOL = None
UPDATE_DOC = "desktop/launcher/linux-" + os.uname().machine + ".json"
UPDATE_ENDPOINT = "desktop/launcher/{{target}}-{{arch}}.json"
CLOSED = "http://127.0.0.1:9"  # nothing listens there: the patch server "cannot be reached"

READY = "The game is up to date. Have fun!"
OFFLINE = {
    "en": "The patch server cannot be reached. Check your internet connection and try again.",
    "tr": "Yama sunucusuna ulaşılamıyor. İnternet bağlantını denetleyip tekrar dene.",
}
MARKUP_TITLE = '<i>Bakım</i> <img src=x onerror="window.markupRan=1">'
# The longest error sentence of each language: the move's refusal of a folder inside the install.
INSIDE_REFUSED = {
    "en": "No disk space or the install folder is not writable (the new folder must not be inside "
          "the old one). Free some space and try again, or pick another folder in Settings.",
    "tr": "Diskte yer yok ya da kurulum klasörüne yazılamıyor (the new folder must not be inside "
          "the old one). Yer açıp tekrar dene veya Ayarlar’dan başka bir klasör seç.",
}
# `progressTextShown()`, the measurement of the progress text that the page runner's checks use.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "error_line.js"),
          encoding="utf-8") as _f:
    PROGRESS_TEXT_SHOWN = _f.read()
NEWS = {"items": [{"pinned": True, "title": MARKUP_TITLE, "date": "2024-06-01",
                   "body": "Sunucular 10:00'da\nyeniden başlar.\n\nKısa sürer."}] +
        [{"pinned": False, "title": "Haber %d" % i, "date": "2024-05-%02d" % i,
          "body": "Metin %d" % i} for i in range(2, 11)]}
# The first news entry's text after its tag: the title, the date and the body on one line.
FIRST_TEXT = MARKUP_TITLE + "2024-06-01" + "Sunucular 10:00'da yeniden başlar. Kısa sürer."
FIRST_ENTRY = ("PINNED" + FIRST_TEXT)[:60]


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
        # The update document is held until the test opens the gate "update" (once the page has
        # shown its check's end, so the page listens and its check's line comes first); the base
        # pack comes at about 3 MB/s, so that the page sees its download under way.
        rules = os.path.join(folder, "rules.json")
        with open(rules, "w", encoding="utf-8") as f:
            json.dump([{"path": "/" + UPDATE_DOC, "gate": "update"},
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
    """One real launcher in `home`, in a process group of its own, with its own test log and,
    given `script` (test-script lines), its own test script. The install folder is
    `home`/install (VO_INSTALL_DIR), or with `pinned` false the default one, which a move of the
    install can change. With `display` (x_display.Display) it runs there, else in a virtual
    display of xvfb-run's."""

    def __init__(self, home, settings=None, log="test.log", script=None, pinned=True,
                 display=None, **env):
        self.log = os.path.join(home, log)
        self.config = os.path.join(home, "config", BUNDLE)
        if settings is not None:
            write(os.path.join(self.config, "settings.json"), json.dumps(settings).encode())
        if script is not None:
            env["VO_TEST_SCRIPT"] = os.path.join(home, log + ".script")
            write(env["VO_TEST_SCRIPT"], "".join(line + "\n" for line in script).encode())
        if pinned:
            self.install = env["VO_INSTALL_DIR"] = os.path.join(home, "install")
        else:
            self.install = os.path.join(home, "data", "Velmo Online")
        environment = launcher_env(home, VO_TEST="", VO_TEST_LOG=self.log, **env)
        if "VO_UPDATE_ENDPOINT" in env:
            environment.pop("VO_NO_SELF_UPDATE")
        self.display = display
        command = [LAUNCHER] if display else ["xvfb-run", "-a", LAUNCHER]
        self.proc = process_group.start(command, env=display.env(environment) if display else
                                        environment, cwd=home, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def text(self):
        return read_text(self.log)

    def until(self, done, what, seconds=60):
        """Waits until `done(reports)` holds; returns the reports. Fails at once when the
        launcher has ended without it."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ended = self.proc.poll() is not None
            got = reports(self.text())
            if done(got):
                return got
            if ended:
                raise AssertionError("the launcher ended without %s:\n%s" % (what, self.text()))
            time.sleep(0.1)
        raise AssertionError("no %s in:\n%s" % (what, self.text()))

    def wait(self, tags, seconds=60):
        """Waits until every tag of `tags` has been reported; returns the reports."""
        return self.until(lambda got: set(tags) <= {tag for tag, _ in got}, "report %s" % tags,
                          seconds)

    def wait_count(self, tag, count, seconds=60):
        """Waits until `tag` has been reported `count` times; returns the reports."""
        return self.until(lambda got: [t for t, _ in got].count(tag) >= count,
                          "%d reports %r" % (count, tag), seconds)

    def close_game(self, marker):
        """Writes `marker` into the log, then closes the game window as its close button would.
        Only on a `display` of the test's own, while the launcher window is hidden (only the
        game window is mapped then)."""
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(marker + "\n")
        status, said = x_display.close_windows(CLOSE_TOOL, self.proc.pid, self.display.name)
        if status != 0:
            raise AssertionError("the game window could not be asked to close: " + said)

    def end(self):
        process_group.end(self.proc)


def damage(path, offset):
    """Inverts the byte at `offset` of the file, keeping its times."""
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0xFF]))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def first(got, tag):
    return next(r for t, r in got if t == tag)


def after(got, tag):
    """The reports after the first one tagged `tag`."""
    return got[[t for t, _ in got].index(tag) + 1:]


def line_index(lines, pattern, start=0):
    """The index of the first line from `start` on that `pattern` matches at its start."""
    return next(i for i in range(start, len(lines)) if re.match(pattern, lines[i]))


def rest_of_line(lines, prefix):
    """The rest of the first line that begins with `prefix`."""
    return next(l[len(prefix):] for l in lines if l.startswith(prefix))


# What a test does in the launcher page, as a player would: the body of an async function run once
# in the page, with these helpers. `until(f)` resolves once f() holds (looked at every 100 ms);
# `idle(cls)()` holds while the main line has the class `cls` ("ok": ready, "err": an error) and
# PLAY is enabled; `log(text)` writes "ui: <text>" to the test log.
KIT = """
const $ = (id) => document.getElementById(id);
const until = (f) => new Promise((resolve) => {
  const look = () => (f() ? resolve() : setTimeout(look, 100));
  look();
});
const idle = (cls) => () => $('phase').className === cls && !$('playBtn').disabled;
const log = (m) => window.__VO__.invoke('test_log', {msg: m});
"""


def drive(body, *steps):
    """Test-script lines that run `body` once in the launcher page: at the first of their times
    at which the page's own script has run (a step that comes before finds no `voReport`), then
    the further `steps` ("<seconds> <label> <script>")."""
    script = ("if (window.voReport && !window.voDriven) { window.voDriven = true; "
              "(async () => {" + KIT + body + "})(); }")
    one_line = " ".join(line.strip() for line in script.splitlines() if line.strip())
    lines = ["%g main %s" % (at, one_line) for at in (1, 2, 3, 4, 6, 8, 11, 15, 20)]
    return sorted(lines + list(steps), key=lambda line: float(line.split(" ", 1)[0]))


class LauncherPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.server = None
        cls.release = make_release(cls.tmp.name)
        cls.server = Server(cls.tmp.name, cls.release)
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

    def test_the_language_button_switches_the_page_to_turkish(self):
        def body(launch):
            got = launch.wait(["turkish"])
            english, turkish = first(got, "english"), first(got, "turkish")
            self.assertEqual((english["lang"], english["phase"], english["play"]),
                             ("en", OFFLINE["en"], "RETRY"))
            self.assertEqual(
                {k: turkish[k] for k in ("lang", "phase", "phaseClass", "play", "playDisabled",
                                         "repairDisabled", "srv", "srvDot", "labels")},
                {"lang": "tr", "phase": OFFLINE["tr"], "phaseClass": "err", "play": "TEKRAR DENE",
                 "playDisabled": False, "repairDisabled": False, "srv": "Sunucuya ulaşılamadı",
                 "srvDot": "dot off",
                 "labels": ["Sunucuya ulaşılamadı", "Duyurular", "Oyun sürümü", "Başlatıcı",
                            "Kurulum klasörü", "Boş alan"]})
            # The news again, with the pinned entry's tag in Turkish.
            self.assertEqual(english["news"][0], FIRST_ENTRY)
            self.assertEqual(turkish["news"][0], ("SABİT" + FIRST_TEXT)[:60])
            self.assertEqual(turkish["news"][1:], english["news"][1:])
            self.assertIn("ui: language button EN", launch.text().splitlines())
            # The choice is stored, before the page reported it.
            with open(os.path.join(launch.config, "settings.json"), encoding="utf-8") as f:
                self.assertEqual(json.load(f)["lang"], "tr")
        self.launch(body, script=drive("""
            await until(() => idle('err')() && $('srvDot').className !== 'dot');
            await voReport('english');
            $('langBtn').click();
            await log('language button ' + $('langBtn').textContent);
            await voReport('turkish');
        """), VO_PATCH_BASE=CLOSED, VO_SITE=self.server.url("site-html"))

    def test_fresh_install_news_hd_line_and_repairs(self):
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

            # A byte of the base pack damaged where a check that trusts the pack's stamp cannot
            # see it (its time and size unchanged): the start's check finds the game ready, the
            # Repair button finds the damaged file and fetches it again.
            pack = os.path.join(home, "install", "packs", "base.vop")
            with open(os.path.join(self.release, "manifest.json"), encoding="utf-8") as f:
                digest = json.load(f)["packs"]["base"][1]
            damage(pack, 2_500_000)
            launch = Launch(home, log="button.log", script=drive("""
                await until(idle('ok'));
                await voReport('started');
                $('repairBtn').click();
            """), **env)
            try:
                got = launch.wait_count("patch ready", 2)
            finally:
                launch.end()
            self.assertEqual(first(got, "started")["detail"], "")
            repaired = after(got, "started")
            self.assertEqual([t for t, _ in repaired if t.startswith("patch ")],
                             ["patch query", "patch verify", "patch repair", "patch ready"])
            self.assertEqual(first(repaired, "patch query")["repairDisabled"], True)
            self.assertRegex(first(repaired, "patch repair")["phase"],
                             r"^Repairing damaged files · \d+ %$")
            ready = first(repaired, "patch ready")
            self.assertEqual((ready["phase"], ready["detail"]), (READY, "1 files repaired."))
            self.assertEqual(sha256(pack), digest)

    def test_the_hd_line_pauses_and_resumes(self):
        def body(launch):
            got = launch.wait(["hd resumed"])
            self.assertEqual([t for t, _ in got if t.startswith("hd ")],
                             ["hd running", "hd clicked", "hd paused", "hd running", "hd resumed"])
            paused = r"^Remaining game files: \d+ % \(paused\) · [\d.]+ [KM]B / 2\.0 MB$"
            # The click shows the pause at once; the downloader's next record says it paused.
            self.assertRegex(first(got, "hd clicked")["hd"], paused)
            self.assertRegex(first(got, "hd paused")["hd"], paused)
            self.assertRegex(first(got, "hd resumed")["hd"],
                             r"^Remaining game files: \d+ %( · \d+\.\d MB/s)? · .+ / 2\.0 MB$")
            lines = launch.text().splitlines()
            self.assertEqual([l for l in lines if l.startswith("ui: hd button ")],
                             ["ui: hd button Resume", "ui: hd button Pause"])
        # The HD group comes at 50 kB/s: it is still under way when the test has ended.
        self.launch(body, script=drive("""
            let record = null;
            window.__VO__.listen('hd', (p) => { record = p; });
            await until(() => !$('hdLine').hidden && $('hdBtn').textContent === 'Pause');
            $('hdBtn').click();
            await log('hd button ' + $('hdBtn').textContent);
            await voReport('hd clicked');
            await until(() => record?.paused === true);
            $('hdBtn').click();
            await until(() => record?.paused === false);
            await log('hd button ' + $('hdBtn').textContent);
            await voReport('hd resumed');
        """), VO_PATCH_BASE=self.server.base, VO_SITE=self.server.url("site-up"),
            VO_HD_RATE="0.05")

    def test_play_hides_the_launcher_refuses_a_move_and_its_close_checks_again(self):
        with tempfile.TemporaryDirectory() as home:
            target = os.path.join(home, "elsewhere")
            # PLAY is pressed once the game is ready, the move is asked for as soon as the
            # launcher has hidden, and the game window closes once the page has reported the move.
            script = drive("""
                await until(idle('ok'));
                $('playBtn').click();
                await until(() => document.visibilityState === 'hidden');
                await voReport('main hidden');
                await voChangeFolder(%s);
                await voReport('busy move');
                await until(() => document.visibilityState === 'visible');
                await voReport('main visible');
            """ % json.dumps(target))
            display = x_display.Display()
            launch = None
            try:
                launch = Launch(home, script=script, display=display,
                                VO_PATCH_BASE=self.server.base,
                                VO_SITE=self.server.url("site-up"), VO_HD_RATE="5")
                launch.wait(["busy move"], 120)
                launch.close_game("test: closing the game window")
                launch.wait_count("patch ready", 2, 120)
                got = launch.wait(["main visible"])
            finally:
                if launch:
                    launch.end()
                display.end()
            lines = launch.text().splitlines()
            self.assertEqual(lines.count("play: opening the game window"), 1)
            opening = lines.index("play: opening the game window")
            hidden = line_index(lines, "ui: main hidden ")
            busy = line_index(lines, "ui: busy move ")
            closing = line_index(lines, r"test: closing the game window$", busy)
            self.assertLess(opening, hidden)
            # While the game runs the launcher is hidden and still shows the game ready.
            self.assertEqual(first(got, "main hidden")["phase"], READY)
            # A move while the game runs: refused, nothing moved, PLAY reads RETRY.
            refused = first(got, "busy move")
            self.assertEqual(
                {k: refused[k] for k in ("phase", "phaseClass", "play", "playDisabled",
                                         "repairDisabled", "folder")},
                {"phase": "Close the game first.", "phaseClass": "err", "play": "RETRY",
                 "playDisabled": False, "repairDisabled": False, "folder": launch.install})
            self.assertFalse(os.path.exists(target))
            self.assertFalse(os.path.exists(os.path.join(launch.config, "settings.json")))
            self.assertTrue(os.path.isfile(os.path.join(launch.install, "packs", "base.vop")))
            # The close: the launcher is back, the page checks the version again and a check
            # finds the game ready, with nothing to download.
            again = after(got, "busy move")
            self.assertEqual([t for t, _ in again if t.startswith("patch ")],
                             ["patch query", "patch ready"])
            query = first(again, "patch query")
            self.assertEqual(
                (query["phase"], query["phaseClass"], query["play"], query["playDisabled"],
                 query["repairDisabled"]), ("Checking version…", "", "PLAY", True, True))
            ready = first(again, "patch ready")
            self.assertEqual((ready["phase"], ready["detail"], ready["playDisabled"]),
                             (READY, "", False))
            self.assertLess(closing, line_index(lines, "ui: main visible "))
            # One check before the game, one after it.
            self.assertEqual([sum(l.startswith("patch: ready ") for l in part)
                              for part in (lines[:opening], lines[closing:])], [1, 1])

    def test_change_folder_moves_the_install_and_checks_it_there(self):
        with tempfile.TemporaryDirectory() as home:
            # A picked folder that holds other files: the install goes into its own folder there.
            picked = os.path.join(home, "games")
            write(os.path.join(picked, "notes.txt"), b"mine")
            target = os.path.join(picked, "Velmo Online")
            launch = Launch(home, pinned=False, script=drive("""
                await until(() => idle('ok')() &&
                                  $('hdText').textContent === 'All game files ready');
                const moved = voChangeFolder(%s);
                await voReport('moving');
                await moved;
            """ % json.dumps(picked)), VO_PATCH_BASE=self.server.base,
                            VO_SITE=self.server.url("site-up"), VO_HD_RATE="5")
            try:
                got = launch.wait_count("patch ready", 2)
            finally:
                launch.end()
            moving = first(got, "moving")
            self.assertEqual(
                {k: moving[k] for k in ("phase", "phaseClass", "playDisabled", "repairDisabled",
                                        "folder")},
                {"phase": "Moving the files to the new folder…", "phaseClass": "",
                 "playDisabled": True, "repairDisabled": True, "folder": launch.install})
            # Then a check in the new folder, which finds the moved packs intact.
            checked = after(got, "moving")
            self.assertEqual([t for t, _ in checked if t.startswith("patch ")],
                             ["patch query", "patch ready"])
            ready = first(checked, "patch ready")
            self.assertEqual(
                {k: ready[k] for k in ("phase", "detail", "playDisabled", "build", "folder")},
                {"phase": READY, "detail": "", "playDisabled": False, "build": "b1",
                 "folder": target})
            for name in ("packs/base.vop", "state/current.bin"):
                self.assertTrue(os.path.isfile(os.path.join(target, name)), name)
            self.assertFalse(os.path.exists(launch.install))
            self.assertEqual(read_text(os.path.join(picked, "notes.txt")), "mine")
            with open(os.path.join(launch.config, "settings.json"), encoding="utf-8") as f:
                self.assertEqual(json.load(f)["install_dir"], target)
            with open(os.path.join(launch.config, "install_dir.txt"), "rb") as f:
                self.assertEqual(f.read(), b"\xff\xfe" + target.encode("utf-16-le"))

    def test_delete_asks_first(self):
        # Delete pressed once the game is ready; the question answered by VO_TEST_ASK. After the
        # page's own question, the test asks one of its own: once that is answered, so is the
        # page's, and what the page did with a yes has reached the core.
        script = drive("""
            await until(idle('ok'));
            $('removeBtn').click();
            await window.__VO__.ask('The test asks after the page', 'test');
            await voReport('answered');
        """)
        with tempfile.TemporaryDirectory() as home:
            env = dict(VO_PATCH_BASE=self.server.base, VO_SITE=self.server.url("site-up"),
                       VO_HD_RATE="5")
            settings = {"lang": "en"}
            # "no": every file stays and the launcher goes on.
            launch = Launch(home, settings, log="no.log", script=script, VO_TEST_ASK="no", **env)
            try:
                got = launch.wait(["answered"])
                self.assertIsNone(launch.proc.poll())
            finally:
                launch.end()
            self.assertEqual(first(got, "answered")["phase"], READY)
            self.assertNotIn("uninstall:", launch.text())
            for name in ("packs/base.vop", "state/current.bin"):
                self.assertTrue(os.path.isfile(os.path.join(launch.install, name)), name)

            # "yes": the packs and the state go, the settings stay, the launcher ends by itself.
            launch = Launch(home, log="yes.log", script=script, VO_TEST_ASK="yes", **env)
            try:
                launch.until(lambda got: launch.proc.poll() is not None or
                             "answered" in [t for t, _ in got], "end")
                self.assertEqual(launch.proc.poll(), 0, launch.text())
            finally:
                launch.end()
            lines = launch.text().splitlines()
            self.assertIn("uninstall: removed the game files in " + launch.install, lines)
            self.assertFalse(os.path.exists(launch.install))
            with open(os.path.join(launch.config, "settings.json"), encoding="utf-8") as f:
                self.assertEqual(json.load(f), settings)

    def test_the_longest_error_text_is_read_whole_in_both_languages(self):
        with tempfile.TemporaryDirectory() as home:
            # The first check fails (the patch server cannot be reached); then a move into a
            # folder inside the install is refused. What the page shows is measured in English,
            # then after the language button in Turkish.
            inside = os.path.join(home, "install", "packs", "elsewhere")
            launch = Launch(home, script=drive(PROGRESS_TEXT_SHOWN + """
                await until(idle('err'));
                await voChangeFolder(%s);
                await until(idle('err'));
                await log('error line en ' + JSON.stringify(progressTextShown()));
                $('langBtn').click();
                await log('error line tr ' + JSON.stringify(progressTextShown()));
            """ % json.dumps(inside)), VO_PATCH_BASE=CLOSED, VO_SITE=self.server.url("site-html"))
            try:
                launch.until(lambda _: "ui: error line tr " in launch.text(), "the Turkish line")
            finally:
                launch.end()
            lines = launch.text().splitlines()
            for lang, sentence in INSIDE_REFUSED.items():
                with self.subTest(lang):
                    shown = json.loads(rest_of_line(lines, "ui: error line %s " % lang))
                    self.assertEqual(
                        {k: shown[k] for k in ("text", "tooltip", "detail", "whole",
                                               "clearOfButtons", "inFooter")},
                        {"text": sentence, "tooltip": sentence, "detail": "", "whole": True,
                         "clearOfButtons": True, "inFooter": True})
                    self.assertGreater(shown["lines"], 1)
            self.assertFalse(os.path.exists(inside))

    def test_launcher_update_announced_and_failed(self):
        def body(launch):
            launch.wait(["patch error"])
            open_gate(self.server, "update")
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
    LAUNCHER, SERVER, RELEASE, KEYTOOL, BUNDLE, CLOSE_TOOL = sys.argv[1:7]
    del sys.argv[1:7]
    unittest.main(verbosity=2)
