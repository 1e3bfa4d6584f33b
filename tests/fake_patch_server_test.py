#!/usr/bin/env python3
"""Tests of the fake patch server, seen from the client side: files, ranges, path escapes, every
fault rule, the request log, mounts and the ways the server stops by itself.

Run alone it starts its own server. Under CTest the fixture steps start one shared server first
and stop it after (--fixture-start DIR / --fixture-stop DIR; VO_FAKE_SERVER_DIR=DIR points the
tests at it). Tests that need their own command line start their own server either way.
"""

import collections
import concurrent.futures
import http.client
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "fake_patch_server.py")
TIMEOUT = 10  # seconds for any one socket operation or wait

SIZE = 200_000
DATA = random.Random(7).randbytes(SIZE)
SMALL = b"0123456789" * 1000  # 10,000 bytes, for timing cases


def make_tree(root):
    """The release-like tree every test reads, plus a secret next to it that must stay out."""
    files = {"packs/base.vop": DATA, "packs/small.vop": SMALL, "latest.json": b'{"seq":1}\n',
             "index/a b.json.gz": b"spaced"}
    for name, data in files.items():
        path = os.path.join(root, "tree", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    with open(os.path.join(root, "secret"), "wb") as f:
        f.write(b"SECRET")
    os.symlink(os.path.join(root, "secret"), os.path.join(root, "tree", "link"))
    tree2 = os.path.join(root, "tree2")
    os.makedirs(tree2, exist_ok=True)
    with open(os.path.join(tree2, "latest.json"), "wb") as f:
        f.write(b'{"seq":2}\n')


def start_server(*args, stdin=subprocess.DEVNULL):
    """Starts a server process; returns (process, port) once it has printed its port."""
    proc = subprocess.Popen([sys.executable, SERVER, *args], stdin=stdin, stdout=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    if not line.startswith("port "):
        proc.kill()
        raise RuntimeError("server did not start: " + repr(line))
    return proc, int(line.split()[1])


def raw_get(port, path, headers=None, method="GET"):
    """One request on a fresh connection; reads until the server closes or resets it.
    Returns (status, headers as a dict of lower-case names, body bytes, error or None)."""
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        raw, error = b"", None
        try:
            while chunk := s.recv(65536):
                raw += chunk
        except ConnectionResetError as e:
            error = e
    head, _, body = raw.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("latin-1").split("\r\n") if head else ("", )
    status = int(status_line.split()[1]) if status_line else 0
    hdrs = {k.strip().lower(): v.strip() for k, _, v in (h.partition(":") for h in header_lines)}
    return status, hdrs, body, error


def control(port, what, body=None):
    """A control request; returns (status, text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
        conn.request("POST" if data is not None or what.endswith(("clear", "stop")) else "GET",
                     "/__control/" + what, body=data)
        r = conn.getresponse()
        return r.status, r.read().decode()
    finally:
        conn.close()


Reply = collections.namedtuple(
    "Reply", "status headers length content_range body error seconds")


def differences(a, b):
    """Offsets where two byte strings differ (a byte missing from one counts)."""
    return [i for i in range(max(len(a), len(b))) if a[i:i + 1] != b[i:i + 1]]


def wait_exit(proc, limit):
    try:
        return proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


class Shared:
    """The server most tests talk to: the fixture's, or one started for this run."""
    dir = port = proc = None


def setUpModule():
    fixture = os.environ.get("VO_FAKE_SERVER_DIR")
    if fixture:
        Shared.dir = fixture
        with open(os.path.join(fixture, "port"), encoding="ascii") as f:
            Shared.port = int(f.read())
        return
    Shared.dir = tempfile.mkdtemp(prefix="fake-server-test-")
    make_tree(Shared.dir)
    Shared.proc, Shared.port = start_server("--root", os.path.join(Shared.dir, "tree"),
                                            "--lifetime", "120")


def tearDownModule():
    if Shared.proc:
        control(Shared.port, "stop")
        wait_exit(Shared.proc, TIMEOUT)
        shutil.rmtree(Shared.dir, ignore_errors=True)


class ServerCase(unittest.TestCase):
    def setUp(self):
        self.port = Shared.port
        for what in ("rules/clear", "log/clear"):
            self.assertEqual(control(self.port, what)[0], 200)
        control(self.port, "mount", {"prefix": "/", "root": os.path.join(Shared.dir, "tree")})

    def rule(self, **rule):
        status, text = control(self.port, "rules", rule)
        self.assertEqual(status, 200, text)

    def log(self):
        return [json.loads(line) for line in control(self.port, "log")[1].splitlines()]


class FilesTest(ServerCase):
    def test_whole_file_and_head(self):
        status, h, body, _ = raw_get(self.port, "/packs/base.vop")
        self.assertEqual((status, h["content-length"], body), (200, str(SIZE), DATA))
        status, h, body, _ = raw_get(self.port, "/packs/base.vop", method="HEAD")
        self.assertEqual((status, h["content-length"], body), (200, str(SIZE), b""))

    def test_ranges(self):
        last = SIZE - 1
        cases = [  # Range header, status, Content-Range, body
            ("bytes=10-19", 206, f"bytes 10-19/{SIZE}", DATA[10:20]),
            ("bytes=1000-", 206, f"bytes 1000-{last}/{SIZE}", DATA[1000:]),
            (f"bytes={last}-{last}", 206, f"bytes {last}-{last}/{SIZE}", DATA[-1:]),
            ("bytes=-5", 206, f"bytes {SIZE - 5}-{last}/{SIZE}", DATA[-5:]),
            ("bytes=5-999999999", 206, f"bytes 5-{last}/{SIZE}", DATA[5:]),
            (f"bytes={SIZE}-", 416, f"bytes */{SIZE}", b""),
            (f"bytes={SIZE + 10}-{SIZE + 20}", 416, f"bytes */{SIZE}", b""),
            ("bytes=9-3", 200, None, DATA),  # malformed ranges are ignored
            ("bytes=0-1,5-6", 200, None, DATA),
            ("items=0-1", 200, None, DATA),
            ("bytes=x-", 200, None, DATA),
        ]
        for value, status, content_range, body in cases:
            with self.subTest(range=value):
                got, h, data, _ = raw_get(self.port, "/packs/base.vop", {"Range": value})
                self.assertEqual((got, h.get("content-range"), data), (status, content_range, body))
                self.assertEqual(h["content-length"], str(len(body)))

    def test_paths_outside_the_tree_are_refused(self):
        cases = ["/../secret", "/%2e%2e/secret", "/packs/../../secret", "/link",
                 "/packs/%2E%2E/%2E%2E/secret", "/%00secret"]
        for path in cases:
            with self.subTest(path=path):
                status, h, body, _ = raw_get(self.port, path)
                self.assertIn(status, (403, 404))
                self.assertNotIn(b"SECRET", body)
                self.assertEqual(h["content-length"], str(len(body)))

    def test_missing_and_odd_names(self):
        cases = [("/nothing.json", 404, None), ("/packs", 404, None),
                 ("/index/a%20b.json.gz?x=1", 200, b"spaced")]
        for path, status, body in cases:
            with self.subTest(path=path):
                got, _, data, _ = raw_get(self.port, path)
                self.assertEqual(got, status)
                if body is not None:
                    self.assertEqual(data, body)

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            for headers, want in [({}, DATA), ({"Range": "bytes=0-3"}, DATA[:4]), ({}, DATA)]:
                conn.request("GET", "/packs/base.vop", headers=headers)
                self.assertEqual(conn.getresponse().read(), want)
        finally:
            conn.close()

    def test_mounts_serve_several_trees(self):
        control(self.port, "mount", {"prefix": "/v2", "root": os.path.join(Shared.dir, "tree2")})
        cases = [("/v2/latest.json", 200, b'{"seq":2}\n'), ("/latest.json", 200, b'{"seq":1}\n'),
                 ("/v2x/latest.json", 404, None), ("/v2/../secret", 403, None)]
        for path, status, body in cases:
            with self.subTest(path=path):
                got, _, data, _ = raw_get(self.port, path)
                self.assertEqual(got, status)
                if body is not None:
                    self.assertEqual(data, body)
        control(self.port, "mount", {"prefix": "/", "root": os.path.join(Shared.dir, "tree2")})
        self.assertEqual(raw_get(self.port, "/latest.json")[2], b'{"seq":2}\n')
        self.assertEqual(control(self.port, "mount", {"prefix": "/", "root": "/no/such"})[0], 400)


class FaultsTest(ServerCase):
    def test_each_fault_as_a_client_sees_it(self):
        eq = unittest.TestCase.assertEqual
        # name, rule, request headers, check(test, reply)
        cases = [
            ("status with body", {"status": 503, "body": "busy"}, {},
             lambda t, r: eq(t, (r.status, r.body, r.length), (503, b"busy", "4"))),
            ("status without body", {"status": 404}, {},
             lambda t, r: eq(t, (r.status, r.body, r.length), (404, b"", "0"))),
            ("status replaces a range", {"status": 500}, {"Range": "bytes=0-9"},
             lambda t, r: eq(t, (r.status, r.content_range), (500, None))),
            ("ignore_range", {"ignore_range": True}, {"Range": "bytes=10-19"},
             lambda t, r: eq(t, (r.status, r.body, r.content_range), (200, DATA, None))),
            ("flip whole", {"flip": [0, 5, SIZE - 1]}, {},
             lambda t, r: eq(t, differences(r.body, DATA), [0, 5, SIZE - 1])),
            ("flip uses file offsets in a range", {"flip": [2, 5, 50]}, {"Range": "bytes=3-10"},
             lambda t, r: eq(t, (r.status, differences(r.body, DATA[3:11]), r.body[2] ^ 0xFF),
                             (206, [2], DATA[5]))),
            ("short", {"short": 100}, {},
             lambda t, r: eq(t, (r.length, r.body, r.error), (str(SIZE), DATA[:-100], None))),
            ("short range", {"short": 3}, {"Range": "bytes=0-9"},
             lambda t, r: eq(t, (r.status, r.length, r.body), (206, "10", DATA[:7]))),
            ("long", {"long": 50}, {},
             lambda t, r: eq(t, (r.length, r.body[:SIZE], len(r.body)),
                             (str(SIZE), DATA, SIZE + 50))),
            ("long range", {"long": 5}, {"Range": "bytes=0-9"},
             lambda t, r: eq(t, (r.status, r.length, len(r.body)), (206, "10", 15))),
            ("drop by FIN", {"drop_after": 1000}, {},
             lambda t, r: eq(t, (r.body, r.error), (DATA[:1000], None))),
            ("drop by FIN at 0", {"drop_after": 0, "drop": "fin"}, {},
             lambda t, r: eq(t, (r.status, r.body, r.error), (200, b"", None))),
            ("drop by RST", {"drop_after": 1000, "drop": "rst"}, {},
             lambda t, r: t.assertIsInstance(r.error, ConnectionResetError)),
            ("delay", {"delay": 0.5}, {},
             lambda t, r: (t.assertGreaterEqual(r.seconds, 0.5), eq(t, r.body, DATA))),
            ("trickle", {"trickle": [1000, 0.05], "path": "/packs/small.vop"}, {},
             lambda t, r: (t.assertGreaterEqual(r.seconds, 0.45), eq(t, r.body, SMALL))),
            ("headers", {"headers": {"Content-Range": "bytes 0-0/1", "X-Test": "1"}}, {},
             lambda t, r: eq(t, (r.content_range, r.headers["x-test"], r.body),
                             ("bytes 0-0/1", "1", DATA))),
        ]
        for name, rule, headers, check in cases:
            with self.subTest(name):
                control(self.port, "rules/clear")
                path = rule.pop("path", "/packs/base.vop")
                self.rule(path=path, **rule)
                start = time.monotonic()
                status, h, body, error = raw_get(self.port, path, headers)
                check(self, Reply(status, h, h.get("content-length"), h.get("content-range"),
                                  body, error, time.monotonic() - start))
                # The next request is served normally: one fault does not break the server.
                control(self.port, "rules/clear")
                self.assertEqual(raw_get(self.port, path)[0], 200)

    def test_stall_keeps_the_connection_open_without_a_byte(self):
        # The head and the first 1,000 bytes arrive, then neither a byte nor an end of file.
        self.rule(path="/packs/base.vop", stall_after=1000)
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.sendall(b"GET /packs/base.vop HTTP/1.1\r\nHost: x\r\n\r\n")
            raw = b""
            while b"\r\n\r\n" not in raw or len(raw.partition(b"\r\n\r\n")[2]) < 1000:
                raw += s.recv(65536)
            head, _, body = raw.partition(b"\r\n\r\n")
            self.assertIn(f"Content-Length: {SIZE}".encode(), head)
            self.assertEqual(body, DATA[:1000])
            s.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                s.recv(65536)
        (entry,) = self.log()  # the client's close ends the reply
        self.assertEqual((entry["sent"], entry["aborted"]), (1000, True))

    def test_endless_sends_the_file_then_filler_until_the_client_leaves(self):
        self.rule(path="/packs/small.vop", endless=True)
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.sendall(b"GET /packs/small.vop HTTP/1.1\r\nHost: x\r\n\r\n")
            raw = b""
            while len(raw) < 10 * len(SMALL):
                raw += s.recv(65536)
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertNotIn(b"Content-Length", head)
        self.assertIn(b"Connection: close", head)
        self.assertEqual(body[:len(SMALL)], SMALL)
        self.assertEqual(set(body[len(SMALL):]), {ord("x")})
        (entry,) = self.log()
        self.assertTrue(entry["aborted"])
        self.assertGreater(entry["sent"], len(body) - 1)

    def test_rst_is_a_reset_and_not_an_end_of_file(self):
        # A reader that treats the reset as a clean end would pass the case above with luck only.
        self.rule(path="/packs/base.vop", drop_after=0, drop="rst")
        with self.assertRaises(ConnectionResetError):
            with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
                s.sendall(b"GET /packs/base.vop HTTP/1.1\r\nHost: x\r\n\r\n")
                time.sleep(0.2)
                while s.recv(65536):
                    pass

    def test_count_fails_the_first_requests_then_serves(self):
        self.rule(path="/latest.json", status=500, count=2)
        statuses = [raw_get(self.port, "/latest.json")[0] for _ in range(4)]
        self.assertEqual(statuses, [500, 500, 200, 200])
        self.assertEqual([e["rule"] for e in self.log()], ["0", "0", "", ""])

    def test_rule_selection(self):
        self.rule(path="/packs/*", status=501, count=1, name="first")
        self.rule(path="/packs/*", status=502, method="GET", name="second")
        self.rule(path="/latest.json", status=503, method="HEAD")
        cases = [("GET", "/packs/base.vop", 501), ("GET", "/packs/small.vop", 502),
                 ("HEAD", "/packs/base.vop", 200), ("GET", "/latest.json", 200),
                 ("HEAD", "/latest.json", 503), ("GET", "/packsx", 404)]
        for method, path, status in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(raw_get(self.port, path, method=method)[0], status)
        self.assertEqual([e["rule"] for e in self.log()], ["first", "second", "", "", "2", ""])

    def test_a_gate_holds_the_reply_until_it_is_opened(self):
        self.rule(path="/latest.json", gate="page ready")
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            held = pool.submit(raw_get, self.port, "/latest.json")
            deadline = time.monotonic() + TIMEOUT
            while not self.log() and time.monotonic() < deadline:  # logged on arrival
                time.sleep(0.05)
            # Other requests are served meanwhile, and opening another gate changes nothing.
            self.assertEqual(raw_get(self.port, "/packs/small.vop")[0], 200)
            self.assertEqual(control(self.port, "open", {"gate": "other"}), (200, "ok\n"))
            self.assertFalse(held.done())
            self.assertEqual(control(self.port, "open", {"gate": "page ready"}), (200, "ok\n"))
            self.assertEqual(held.result(TIMEOUT)[::2], (200, b'{"seq":1}\n'))
        # An open gate stays open.
        self.assertEqual(raw_get(self.port, "/latest.json")[0], 200)
        self.assertEqual([(e["path"], e["rule"], e["aborted"]) for e in self.log()],
                         [("/latest.json", "0", False), ("/packs/small.vop", "", False),
                          ("/latest.json", "0", False)])
        for body in ("", "{}", "not json"):
            with self.subTest(body=body):
                self.assertEqual(control(self.port, "open", body)[0], 400)

    def test_bad_rules_are_refused(self):
        cases = ['{"status": 500}', '{"path": "/x", "stauts": 500}', "not json", "[1]"]
        for body in cases:
            with self.subTest(body=body):
                self.assertEqual(control(self.port, "rules", body)[0], 400)
        self.assertEqual(json.loads(control(self.port, "rules")[1]), [])

    def test_rules_list_and_clear(self):
        self.rule(path="/a", status=500)
        control(self.port, "rules", [{"path": "/b", "short": 1}, {"path": "/c", "long": 1}])
        self.assertEqual([r["path"] for r in json.loads(control(self.port, "rules")[1])],
                         ["/a", "/b", "/c"])
        control(self.port, "rules/clear")
        self.assertEqual(json.loads(control(self.port, "rules")[1]), [])


class LogTest(ServerCase):
    def test_entries(self):
        self.rule(path="/packs/small.vop", drop_after=1000, name="cut")
        raw_get(self.port, "/packs/base.vop", {"Range": "bytes=10-19"})
        raw_get(self.port, "/latest.json", method="HEAD")
        raw_get(self.port, "/packs/small.vop")
        raw_get(self.port, "/missing")
        raw_get(self.port, "//latest.json")
        control(self.port, "ping")
        keys = ("method", "path", "range", "status", "length", "sent", "rule", "aborted")
        got = [tuple(e[k] for k in keys) for e in self.log()]
        self.assertEqual(got, [
            ("GET", "/packs/base.vop", "bytes=10-19", 206, 10, 10, "", False),
            ("HEAD", "/latest.json", None, 200, 10, 0, "", False),
            ("GET", "/packs/small.vop", None, 200, 10000, 1000, "cut", True),
            ("GET", "/missing", None, 404, 10, 10, "", False),
            ("GET", "//latest.json", None, 200, 10, 10, "", False),  # the target as sent
        ])
        control(self.port, "log/clear")
        self.assertEqual(self.log(), [])

    def test_times_show_a_trickle(self):
        self.rule(path="/packs/small.vop", trickle=[5000, 0.3])
        raw_get(self.port, "/packs/small.vop")
        (entry,) = self.log()
        self.assertGreaterEqual(entry["duration"], 0.3)
        self.assertGreaterEqual(entry["time"], 0)

    def test_a_client_that_leaves_is_logged_as_aborted(self):
        self.rule(path="/packs/base.vop", trickle=[1000, 0.02])
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.sendall(b"GET /packs/base.vop HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(100)
        deadline = time.monotonic() + TIMEOUT
        while not self.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        (entry,) = self.log()
        self.assertTrue(entry["aborted"])
        self.assertLess(entry["sent"], SIZE)


class LifecycleTest(unittest.TestCase):
    """Each case starts its own server with the options it is about."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fake-server-life-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        make_tree(self.dir)
        self.tree = os.path.join(self.dir, "tree")

    def test_stops_by_itself(self):
        cases = [("lifetime", ["--lifetime", "0.5"], None),
                 ("idle", ["--idle", "0.5"], None),
                 ("stdin closed", ["--stdin-watch"], "close"),
                 ("control", [], "stop")]
        for name, args, action in cases:
            with self.subTest(name):
                stdin = subprocess.PIPE if action == "close" else subprocess.DEVNULL
                proc, port = start_server("--root", self.tree, *args, stdin=stdin)
                self.assertEqual(raw_get(port, "/latest.json")[0], 200)
                if action == "close":
                    proc.stdin.close()
                if action == "stop":
                    self.assertEqual(control(port, "stop")[0], 200)
                self.assertEqual(wait_exit(proc, 5), 0)
                proc.stdout.close()

    def test_stops_while_a_reply_is_held(self):
        for hold in ({"delay": 60}, {"gate": "never opened"}):
            with self.subTest(hold):
                proc, port = start_server("--root", self.tree, "--lifetime", "1")
                self.addCleanup(proc.stdout.close)
                with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
                    control(port, "rules", {"path": "/latest.json", **hold})
                    s.sendall(b"GET /latest.json HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(wait_exit(proc, 5), 0)

    def test_port_file_and_rules_file(self):
        rules = os.path.join(self.dir, "rules.json")
        with open(rules, "w", encoding="utf-8") as f:
            json.dump([{"path": "/latest.json", "status": 418, "count": 1}], f)
        port_file = os.path.join(self.dir, "port")
        proc, port = start_server("--root", self.tree, "--rules", rules, "--port-file", port_file)
        self.addCleanup(proc.stdout.close)
        try:
            with open(port_file, encoding="ascii") as f:
                self.assertEqual(int(f.read()), port)
            self.assertEqual([raw_get(port, "/latest.json")[0] for _ in range(2)], [418, 200])
        finally:
            control(port, "stop")
            wait_exit(proc, 5)

    def test_mount_option(self):
        proc, port = start_server("--mount", "/r2=" + os.path.join(self.dir, "tree2"))
        self.addCleanup(proc.stdout.close)
        try:
            self.assertEqual(raw_get(port, "/r2/latest.json")[2], b'{"seq":2}\n')
            self.assertEqual(raw_get(port, "/latest.json")[0], 404)  # nothing mounted at /
        finally:
            control(port, "stop")
            wait_exit(proc, 5)


def fixture_start(folder):
    """Starts the shared server for the CTest fixture, detached, and returns once it listens.
    The cleanup step stops it. Under `ctest -j` the test that uses it may start long after this
    step, behind the window tests, so its own limits are far beyond any run of the tests: they only
    end a server whose ctest run was killed before its cleanup step."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    make_tree(folder)
    port_file = os.path.join(folder, "port")
    with open(os.path.join(folder, "server.out"), "wb") as out:
        proc = subprocess.Popen([sys.executable, SERVER, "--root", os.path.join(folder, "tree"),
                                 "--port-file", port_file, "--lifetime", "10800", "--idle", "3600"],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
    with open(os.path.join(folder, "pid"), "w", encoding="ascii") as f:
        f.write(str(proc.pid))
    deadline = time.monotonic() + TIMEOUT
    while not os.path.exists(port_file):
        if time.monotonic() > deadline:
            proc.kill()
            return 1
        time.sleep(0.05)
    return 0


def running(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def fixture_stop(folder):
    """Stops the shared server and waits until it has gone (it is no child of this process)."""
    with open(os.path.join(folder, "port"), encoding="ascii") as f:
        port = int(f.read())
    with open(os.path.join(folder, "pid"), encoding="ascii") as f:
        pid = int(f.read())
    try:
        control(port, "stop")
    except OSError:
        pass  # already gone by its own limits
    deadline = time.monotonic() + 5
    while running(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if running(pid):
        os.kill(pid, 15)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--fixture-start":
        sys.exit(fixture_start(sys.argv[2]))
    if len(sys.argv) == 3 and sys.argv[1] == "--fixture-stop":
        sys.exit(fixture_stop(sys.argv[2]))
    unittest.main()
