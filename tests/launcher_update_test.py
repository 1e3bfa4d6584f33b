#!/usr/bin/env python3
"""The launcher's self-update with the real launcher in test mode in a virtual X display: a copy
of the launcher in a temporary folder is the executable under test, the fake patch server serves
the update document and the offered file, and the offered file is a small stand-in program that
reports that it ran (so the launcher is built once). Also the single-instance hand-over between
two real launchers, with a stale socket left by a crashed instance.

Usage: launcher_update_test.py <launcher> <fake patch server script> <vo_release> <vo_keytool>
                               <bundle identifier>
Every folder is a fresh temporary one; every process group started here is ended on every path."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import process_group  # noqa: E402
from launcher_window_test import launcher_env, wait_for  # noqa: E402

LAUNCHER = SERVER = RELEASE = KEYTOOL = BUNDLE = None
DOC_PATH = "desktop/launcher/linux-" + os.uname().machine + ".json"
ENDPOINT_TEMPLATE = "desktop/launcher/{{target}}-{{arch}}.json"

# The offered "launcher": it proves that the restart ran it, and that the old process left neither
# its single-instance lock nor its listening socket to it.
STAND_IN = """#!%s
import fcntl, json, os, socket, sys
lock = os.open(os.environ["STANDIN_LOCK"], os.O_RDWR)
try:
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    lock_free = True
except OSError:
    lock_free = False
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(os.environ["STANDIN_SOCKET"])
    listening = True
except OSError:
    listening = False
report = os.environ["STANDIN_REPORT"]
with open(report + ".tmp", "w") as f:
    json.dump({"argv": sys.argv, "lock_free": lock_free, "listening": listening}, f)
os.replace(report + ".tmp", report)
""" % sys.executable


class Server:
    """The fake patch server on a tree, in a process group of its own."""

    def __init__(self, root):
        self.proc = subprocess.Popen([sys.executable, SERVER, "--root", root, "--stdin-watch",
                                      "--lifetime", "200"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, start_new_session=True)
        line = self.proc.stdout.readline().decode()
        self.port = int(line.split()[1])

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def log(self):
        with urllib.request.urlopen(self.url("__control/log"), timeout=10) as r:
            return [json.loads(l) for l in r.read().decode().splitlines()]

    def wait_for_requests(self, seconds=60):
        """The request log once it holds a request (the launcher asks on its own thread, which a
        loaded machine may run after its page has already reported)."""
        deadline = time.monotonic() + seconds
        while not (log := self.log()) and time.monotonic() < deadline:
            time.sleep(0.1)
        return log

    def stop(self):
        process_group.end(self.proc)
        self.proc.stdin.close()
        self.proc.stdout.close()


class Run:
    """One temporary home with a copy of the launcher, an update server and the files to check."""

    def __init__(self, home):
        self.home = home
        self.exe = os.path.join(home, "bin", "velmo-launcher")
        os.makedirs(os.path.dirname(self.exe))
        shutil.copy2(LAUNCHER, self.exe)
        os.chmod(self.exe, 0o755)
        with open(self.exe, "rb") as f:
            self.original = f.read()
        self.srv = os.path.join(home, "srv")
        self.stand_in = os.path.join(self.srv, "files", "velmo-launcher-9.9.9")
        os.makedirs(os.path.dirname(self.stand_in))
        os.makedirs(os.path.dirname(os.path.join(self.srv, DOC_PATH)))
        with open(self.stand_in, "w") as f:
            f.write(STAND_IN)
        self.log = os.path.join(home, "test.log")
        self.report = os.path.join(home, "stand-in.json")
        self.server = Server(self.srv)
        self.proc = None

    def publish(self, version, key=None):
        cmd = [RELEASE, "--update-document", self.stand_in, os.path.join(self.srv, DOC_PATH),
               "--version", version, "--url", self.server.url("files/velmo-launcher-9.9.9")]
        if key:
            cmd += ["--key", key]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)

    def start(self, **extra):
        runtime = os.path.join(self.home, "run")
        env = launcher_env(self.home, VO_TEST="", VO_TEST_LOG=self.log,
                           VO_INSTALL_DIR=os.path.join(self.home, "games"),
                           VO_UPDATE_ENDPOINT=self.server.url(ENDPOINT_TEMPLATE),
                           STANDIN_REPORT=self.report,
                           STANDIN_LOCK=os.path.join(runtime, BUNDLE + ".lock"),
                           STANDIN_SOCKET=os.path.join(runtime, BUNDLE + ".sock"))
        env.pop("VO_NO_SELF_UPDATE")
        env.update(extra)
        self.proc = subprocess.Popen(["xvfb-run", "-a", self.exe], env=env, cwd=self.home,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)

    def update_lines(self, text):
        return re.findall(r"(?m)^launcher update: .*$", text)

    def executable(self):
        with open(self.exe, "rb") as f:
            return f.read()

    def close(self):
        if self.proc:
            process_group.end(self.proc)
        self.server.stop()


class LauncherUpdateTest(unittest.TestCase):
    def run_case(self, body):
        with tempfile.TemporaryDirectory() as home:
            run = Run(home)
            try:
                body(run)
            finally:
                run.close()

    def test_an_update_signed_with_another_key_is_refused_and_the_launcher_goes_on(self):
        def body(run):
            subprocess.run([KEYTOOL, "generate", run.home, "other"], check=True,
                           stdout=subprocess.DEVNULL)
            run.publish("9.9.9", key=os.path.join(run.home, "other.key"))
            run.start()
            text, failed = wait_for(run.log, r"^launcher update: refused / failed: .*$", 40)
            self.assertIsNotNone(failed, text)
            self.assertEqual(run.update_lines(text), [
                "launcher update: 0.2.0 -> 9.9.9",
                "launcher update: refused / failed: update signature: The signature was created "
                "with a different key than the one provided"])
            # The launcher goes on with its present version: its page still reports its check.
            text, checked = wait_for(run.log, r"^ui: patch error", 40)
            self.assertIsNotNone(checked, text)
            self.assertIsNone(run.proc.poll())
            self.assertEqual(run.executable(), run.original)
            self.assertFalse(os.path.exists(run.report))
            self.assertEqual(os.listdir(os.path.dirname(run.exe)), ["velmo-launcher"])
        self.run_case(body)

    def test_the_page_hears_both_update_events_when_the_endpoint_answers_at_once(self):
        # The update is found and refused before the page has loaded: both events wait for it.
        def body(run):
            subprocess.run([KEYTOOL, "generate", run.home, "other"], check=True,
                           stdout=subprocess.DEVNULL)
            run.publish("9.9.9", key=os.path.join(run.home, "other.key"))
            run.start()
            text, failed = wait_for(run.log, r"^ui: launcher-update-failed ", 40)
            self.assertIsNotNone(failed, text)
            events = re.findall(r"(?m)^ui: (launcher-update(?:-failed)?) ", text)
            self.assertEqual(events, ["launcher-update", "launcher-update-failed"], text)
        self.run_case(body)

    def test_a_signed_update_is_installed_and_the_restart_runs_it(self):
        def body(run):
            run.publish("9.9.9")
            run.start()
            text, _ = wait_for(run.log, r"^launcher update: installed 9\.9\.9$", 40)
            self.assertEqual(run.update_lines(text), ["launcher update: 0.2.0 -> 9.9.9",
                                                      "launcher update: installed 9.9.9"])
            deadline = time.monotonic() + 40
            while not os.path.exists(run.report) and time.monotonic() < deadline:
                time.sleep(0.1)
            with open(run.report) as f:
                report = json.load(f)
            with open(run.stand_in, "rb") as f:
                self.assertEqual(run.executable(), f.read())
            self.assertEqual(os.stat(run.exe).st_mode & 0o7777, 0o755)
            self.assertEqual(os.listdir(os.path.dirname(run.exe)), ["velmo-launcher"])
            # The new executable ran in place of the old process, with the same command line, and
            # the single-instance lock and socket did not outlive the old program.
            self.assertEqual(report["argv"], [run.exe])
            self.assertTrue(report["lock_free"])
            self.assertFalse(report["listening"])
        self.run_case(body)

    def test_a_failed_check_writes_one_line_and_nothing_newer_none(self):
        cases = [
            # (what the server offers, the endpoint, the line or None)
            ("9.9.9", "http://127.0.0.1:9/launcher.json",
             r"launcher update: update endpoint http://127.0.0.1:9/launcher\.json: Failed to "
             r"connect .*"),
            ("nine", None, r"launcher update: update endpoint http://127\.0\.0\.1:\d+/desktop/"
                           r"launcher/linux-\w+\.json: version \"nine\" is not a dotted version "
                           r"number such as 1\.2\.3"),
            ("0.2.0", None, None),
            ("0.1.0", None, None),
        ]
        for offered, endpoint, line in cases:
            with self.subTest(offered=offered, endpoint=endpoint):
                def body(run):
                    run.publish(offered)
                    run.start(**({"VO_UPDATE_ENDPOINT": endpoint} if endpoint else {}))
                    text, checked = wait_for(run.log, r"^ui: patch error", 40)
                    self.assertIsNotNone(checked, text)
                    lines = run.update_lines(text)
                    if line:
                        self.assertEqual(len(lines), 1, text)
                        self.assertRegex(lines[0], "^" + line + "$")
                    else:
                        self.assertEqual(lines, [])
                        # Nothing newer: the document was asked for and nothing was downloaded.
                        self.assertEqual([e["path"] for e in run.server.wait_for_requests()],
                                         ["/" + DOC_PATH])
                    self.assertEqual(run.executable(), run.original)
                self.run_case(body)

    def test_a_stale_new_file_of_a_killed_update_is_gone_after_a_start(self):
        def body(run):
            run.publish("0.2.0")  # nothing newer: the start alone removes it
            folder = os.path.dirname(run.exe)
            stale = os.path.join(folder, ".velmo-launcher.new-Kd93xQ")
            with open(stale, "wb") as f:
                f.write(b"half a launcher")
            # What only looks like one stays: another name, and a link (never followed).
            other = os.path.join(folder, ".velmo-launcher.new-Kd93x")
            with open(other, "wb") as f:
                f.write(b"kept")
            victim = os.path.join(run.home, "victim")
            with open(victim, "wb") as f:
                f.write(b"mine")
            link = os.path.join(folder, ".velmo-launcher.new-Lnk001")
            os.symlink(victim, link)
            run.start()
            # The stale files go before the update document is asked for.
            deadline = time.monotonic() + 40
            while not run.server.log() and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual([e["path"] for e in run.server.log()], ["/" + DOC_PATH])
            self.assertEqual(sorted(os.listdir(folder)), sorted(
                ["velmo-launcher", os.path.basename(other), os.path.basename(link)]))
            self.assertTrue(os.path.islink(link))
            with open(victim, "rb") as f:
                self.assertEqual(f.read(), b"mine")
            self.assertEqual(run.executable(), run.original)
        self.run_case(body)

    def test_no_self_update_set_to_the_empty_text_asks_nothing(self):
        def body(run):
            run.publish("9.9.9")
            run.start(VO_NO_SELF_UPDATE="")
            text, checked = wait_for(run.log, r"^ui: patch error", 40)
            self.assertIsNotNone(checked, text)
            self.assertEqual(run.update_lines(text), [])
            self.assertEqual(run.server.log(), [])
        self.run_case(body)


class SingleInstanceTest(unittest.TestCase):
    def test_a_second_start_is_handed_over_after_a_stale_socket_was_replaced(self):
        with tempfile.TemporaryDirectory() as home:
            first_log = os.path.join(home, "first.log")
            second_log = os.path.join(home, "second.log")
            env = launcher_env(home, VO_TEST="", VO_TEST_LOG=first_log,
                               VO_INSTALL_DIR=os.path.join(home, "games"))
            # What a crashed instance leaves: a socket file that nobody listens on.
            stale = socket.socket(socket.AF_UNIX)
            stale.bind(os.path.join(env["XDG_RUNTIME_DIR"], BUNDLE + ".sock"))
            stale.close()
            first = subprocess.Popen(["xvfb-run", "-a", LAUNCHER], env=env, cwd=home,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
            second = None
            try:
                text, started = wait_for(first_log, r"^launcher 0\.2\.0 start", 40)
                self.assertIsNotNone(started, text)
                second = subprocess.Popen(["xvfb-run", "-a", LAUNCHER, "--some", "argument"],
                                          env=dict(env, VO_TEST_LOG=second_log), cwd="/",
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          start_new_session=True)
                self.assertEqual(second.wait(40), 0)
                # The second ends once it has handed itself over; the first writes its line when
                # it has taken the hand-over, which a loaded machine may do a while later.
                text, handed = wait_for(
                    first_log, r"^single instance: a second start was handed to this one$", 60)
                self.assertIsNotNone(handed, text)
                with open(second_log) as f:
                    self.assertEqual(f.read(), "")  # it built nothing and wrote nothing
                self.assertIsNone(first.poll())
            finally:
                if second:
                    process_group.end(second)
                process_group.end(first)


    def test_silent_connections_hold_up_no_second_start(self):
        with tempfile.TemporaryDirectory() as home:
            first_log = os.path.join(home, "first.log")
            env = launcher_env(home, VO_TEST="", VO_TEST_LOG=first_log,
                               VO_INSTALL_DIR=os.path.join(home, "games"))
            path = os.path.join(env["XDG_RUNTIME_DIR"], BUNDLE + ".sock")
            first = subprocess.Popen(["xvfb-run", "-a", LAUNCHER], env=env, cwd=home,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
            second = None
            silent = []
            try:
                text, started = wait_for(first_log, r"^launcher 0\.2\.0 start", 40)
                self.assertIsNotNone(started, text)
                # Connections of the same user that send nothing and stay open.
                for _ in range(3):
                    c = socket.socket(socket.AF_UNIX)
                    c.connect(path)
                    silent.append(c)
                second = subprocess.Popen(["xvfb-run", "-a", LAUNCHER],
                                          env=dict(env, VO_TEST_LOG=os.path.join(home, "2.log")),
                                          cwd=home, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True)
                self.assertEqual(second.wait(40), 0)
                text, handed = wait_for(
                    first_log, r"^single instance: a second start was handed to this one$", 10)
                self.assertIsNotNone(handed, text)
                self.assertIsNone(first.poll())
            finally:
                for c in silent:
                    c.close()
                if second:
                    process_group.end(second)
                process_group.end(first)



if __name__ == "__main__":
    LAUNCHER, SERVER, RELEASE, KEYTOOL, BUNDLE = sys.argv[1:6]
    del sys.argv[1:6]
    unittest.main()
