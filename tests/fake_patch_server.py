#!/usr/bin/env python3
"""Fake patch server for the patcher tests: serves release trees over HTTP on 127.0.0.1 and
misbehaves on request.

Command line:
  fake_patch_server.py [--root DIR] [--mount PREFIX=DIR ...] [--rules FILE] [--port-file FILE]
                       [--lifetime S] [--idle S] [--stdin-watch]

It listens on 127.0.0.1 with a port chosen by the system and prints "port N" as the first line of
standard output (and writes N to --port-file when given). It stops by itself after --lifetime
seconds (default 300), after --idle seconds without a request (0 = never, the default), when its
standard input reaches end of file (--stdin-watch: a test that dies takes its server with it), or
on POST /__control/stop.

Files: a request path is mapped to the tree of the longest mount prefix that matches it by whole
segments (--root is the mount "/"); "..", NUL and anything that resolves outside the tree (a
symbolic link included) are refused with 403. GET and HEAD only. Every reply has Content-Length,
except under the rule "endless".
One byte range is honoured ("bytes=a-b", "bytes=a-", "bytes=-n"): 206 with Content-Range, or 416
with "Content-Range: bytes */size" when it starts past the end; a malformed or multi-part Range
is ignored (200 with the whole file), as servers commonly do.

Control, all under /__control/ (never logged, never subject to rules):
  GET  /__control/ping          "ok"
  GET  /__control/log           the request log, one JSON object per line, oldest first
  POST /__control/log/clear     empties the log
  GET  /__control/rules         the rules as a JSON list
  POST /__control/rules         adds one rule (a JSON object) or several (a JSON list)
  POST /__control/rules/clear   removes every rule
  POST /__control/mount         {"prefix": "/v2", "root": "/some/dir"}; prefix "/" switches --root
  POST /__control/open          {"gate": "G"}: opens the gate G (rule key "gate"); it stays open
  POST /__control/stop          answers, then stops the server

A log entry: {"method", "path" (the target as sent), "range" (the Range header or null),
"status", "length" (the Content-Length sent), "sent" (body bytes actually written), "rule" (the
rule's "name", else its position in the list as text; "" when none applied), "aborted" (true
when the reply did not end normally: a fault cut it or the peer went away), "time" (seconds
since the start when the request arrived), "duration" (seconds until the reply ended)}.

A rule applies to requests whose decoded path (without query) equals "path", or starts with it
when "path" ends in "*"; optional "method". The first rule in list order that matches and has
uses left is taken, and only that one. Keys, any combination:
  count: K              applies to the first K matching requests only (default: every request)
  status: N, body: T    answer N with body T (default "") instead of the file
  headers: {...}        extra or replacing reply headers
  ignore_range: true    answer 200 with the whole file whatever Range says
  flip: [offsets]       XOR 0xFF into the bytes at these file offsets, where the reply holds them
  short: K              send K bytes fewer than Content-Length, then close (FIN)
  long: K               send K bytes more than Content-Length promised, then close
  drop_after: N         after N body bytes close the connection ...
  drop: "fin" | "rst"   ... with FIN (default) or with RST (SO_LINGER 0)
  delay: S              wait S seconds before the reply's head
  gate: G               hold the reply's head until the gate named G is opened (POST
                        /__control/open), however long that takes: a test lets the reply go at
                        the moment its client is ready for it, not after a guessed time
  trickle: [N, S]       send the body N bytes at a time with S seconds between pieces
  stall_after: N        after N body bytes send nothing more and keep the connection open, until
                        the client closes it or the server stops
  endless: true         no Content-Length ("Connection: close"): the body, then filler bytes
                        ("x") without end, until the client closes the connection
  send_buffer: N        the connection's socket send buffer (SO_SNDBUF, which the system
                        doubles) for the body, so that "sent" counts what the client took in
                        rather than what waits in this server's socket (up to megabytes)
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL = "/__control/"
CHUNK = 64 * 1024


class Aborted(Exception):
    """The reply was cut on purpose (a fault) or the peer went away."""


class State:
    """Everything the request threads share, behind one lock."""

    def __init__(self, mounts, rules):
        self.lock = threading.Lock()
        self.settled = threading.Condition(self.lock)  # notified when a reply has ended
        self.in_flight = 0  # requests being answered
        self.mounts = dict(mounts)  # prefix ("/" or "/a/b") -> real path of the tree
        self.rules = []
        self.log = []
        self.started = time.monotonic()
        self.last_request = self.started
        self.stop = threading.Event()
        self.gates = {}  # gate name -> threading.Event, set once the gate is opened
        for rule in rules:
            self.add_rule(rule)

    def add_rule(self, rule):
        if not isinstance(rule, dict) or not isinstance(rule.get("path"), str):
            raise ValueError("a rule is a JSON object with a text \"path\"")
        unknown = set(rule) - RULE_KEYS
        if unknown:
            # A misspelt key would silently make a fault test pass without any fault.
            raise ValueError("unknown rule keys: " + ", ".join(sorted(unknown)))
        with self.lock:
            self.rules.append({"rule": rule, "left": rule.get("count")})

    def take_rule(self, method, path):
        """The rule for this request (spending one of its uses) and its label, or (None, "")."""
        with self.lock:
            for i, entry in enumerate(self.rules):
                rule = entry["rule"]
                if not path_matches(rule["path"], path):
                    continue
                if rule.get("method", method) != method:
                    continue
                if entry["left"] is not None:
                    if entry["left"] <= 0:
                        continue
                    entry["left"] -= 1
                return rule, str(rule.get("name", i))
        return None, ""

    def gate(self, name):
        """The event of the gate `name`, made closed on first use."""
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def mount(self, prefix, root):
        prefix = "/" + prefix.strip("/")
        with self.lock:
            self.mounts[prefix] = os.path.realpath(root)

    def tree_for(self, path):
        """(tree, path inside it) for the longest mount prefix of `path`, or (None, None)."""
        with self.lock:
            mounts = dict(self.mounts)
        for prefix in sorted(mounts, key=len, reverse=True):
            if prefix == "/":
                return mounts[prefix], path
            if path == prefix or path.startswith(prefix + "/"):
                return mounts[prefix], path[len(prefix):]
        return None, None


RULE_KEYS = {"path", "method", "name", "count", "status", "body", "headers", "ignore_range",
             "flip", "short", "long", "drop_after", "drop", "delay", "gate", "trickle",
             "stall_after", "endless", "send_buffer"}


def path_matches(pattern, path):
    if pattern.endswith("*"):
        return path.startswith(pattern[:-1])
    return path == pattern


def resolve(tree, rel):
    """The file below `tree` for the URL path `rel`, or raises PermissionError for an escape."""
    parts = [p for p in rel.split("/") if p not in ("", ".")]
    if any(p == ".." or "\0" in p for p in parts):
        raise PermissionError(rel)
    full = os.path.realpath(os.path.join(tree, *parts))
    if full != tree and not full.startswith(tree + os.sep):
        raise PermissionError(rel)
    return full


def parse_range(value, size):
    """(first, last) inclusive, "unsatisfiable", or None when the header is to be ignored."""
    if value is None or not value.startswith("bytes="):
        return None
    spec = value[len("bytes="):].strip()
    if "," in spec or "-" not in spec:
        return None
    a, b = (s.strip() for s in spec.split("-", 1))
    if not (a.isdigit() or a == "") or not (b.isdigit() or b == "") or a == b == "":
        return None
    if a == "":  # the last n bytes
        n = int(b)
        if n == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - n), size - 1
    first = int(a)
    if b != "" and int(b) < first:
        return None
    if first >= size:
        return "unsatisfiable"
    last = size - 1 if b == "" else min(int(b), size - 1)
    return first, last


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakePatchServer/1"
    state = None  # set on the class by main()

    def log_message(self, fmt, *args):  # the request log replaces the console lines
        pass

    def do_GET(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        target = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(target.path)
        self.state.last_request = time.monotonic()
        if path.startswith(CONTROL):
            self.control(path[len(CONTROL):])
            return
        entry = {"method": self.command, "path": self.target_as_sent(),
                 "range": self.headers.get("Range"),
                 "status": 0, "length": 0, "sent": 0, "rule": "", "aborted": False,
                 "time": round(time.monotonic() - self.state.started, 4), "duration": 0}
        start = time.monotonic()
        # Logged on arrival, so a client that has its answer always finds its request in the log;
        # the log endpoint waits for the entries still being answered.
        with self.state.lock:
            self.state.log.append(entry)
            self.state.in_flight += 1
        try:
            self.serve_file(path, entry)
        except (Aborted, OSError):
            entry["aborted"] = True
            self.close_connection = True
        finally:
            entry["duration"] = round(time.monotonic() - start, 4)
            with self.state.lock:
                self.state.in_flight -= 1
                self.state.settled.notify_all()

    def target_as_sent(self):
        """The request target of the request line: http.server reduces a leading "//" of
        self.path to "/", and the log must show what the client sent."""
        parts = self.requestline.split(" ")
        return parts[1] if len(parts) == 3 else self.path

    # ---- files and faults ----

    def serve_file(self, path, entry):
        rule, entry["rule"] = self.state.take_rule(self.command, path)
        rule = rule or {}
        if self.command not in ("GET", "HEAD"):
            return self.reply(entry, rule, 405, b"method not allowed\n")
        if "status" in rule:
            return self.reply(entry, rule, rule["status"], rule.get("body", "").encode())
        data, status = self.read_target(path)
        if status != 200:
            return self.reply(entry, rule, status, data)
        size = len(data)
        wanted = None if rule.get("ignore_range") else parse_range(self.headers.get("Range"), size)
        if wanted == "unsatisfiable":
            return self.reply(entry, rule, 416, b"", {"Content-Range": f"bytes */{size}"})
        first, last = wanted if wanted else (0, size - 1)
        body = bytearray(data[first:last + 1])
        for offset in rule.get("flip", []):
            if first <= offset <= last:
                body[offset - first] ^= 0xFF
        headers = {"Accept-Ranges": "bytes"}
        if wanted:
            headers["Content-Range"] = f"bytes {first}-{last}/{size}"
        return self.reply(entry, rule, 206 if wanted else 200, bytes(body), headers)

    def read_target(self, path):
        tree, rel = self.state.tree_for(path)
        if tree is None:
            return b"not found\n", 404
        try:
            full = resolve(tree, rel)
        except PermissionError:
            return b"forbidden\n", 403
        if not os.path.isfile(full):
            return b"not found\n", 404
        with open(full, "rb") as f:
            return f.read(), 200

    def reply(self, entry, rule, status, body, headers=None):
        headers = dict(headers or {})
        headers.setdefault("Content-Type", "application/octet-stream")
        if rule.get("endless"):
            headers["Connection"] = "close"
            self.close_connection = True
        else:
            headers["Content-Length"] = str(len(body))
        headers.update(rule.get("headers", {}))
        entry["status"], entry["length"] = status, int(headers.get("Content-Length", 0))
        if "gate" in rule:
            self.wait_for_gate(str(rule["gate"]))
        self.pause(rule.get("delay", 0))
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        self.end_headers()
        if self.command == "HEAD":
            return
        self.send_body(entry, rule, body)

    def send_body(self, entry, rule, body):
        cut = None  # how the reply ends early: "fin" or "rst"
        if "short" in rule:
            body, cut = body[:max(0, len(body) - rule["short"])], "fin"
        if "long" in rule:
            body, cut = body + b"X" * rule["long"], "fin"
        if "drop_after" in rule:
            body, cut = body[:rule["drop_after"]], rule.get("drop", "fin")
        if "stall_after" in rule:
            body, cut = body[:rule["stall_after"]], "stall"
        if "send_buffer" in rule:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, rule["send_buffer"])
        piece, interval = rule.get("trickle", [CHUNK, 0])
        for pos in range(0, len(body), max(1, piece)):
            if pos and interval:
                self.pause(interval)
            self.wfile.write(body[pos:pos + piece])
            entry["sent"] += len(body[pos:pos + piece])
        if rule.get("endless"):
            self.send_without_end(entry)
        if cut == "stall":
            self.hold_open()
        if cut:
            self.cut(cut)

    def send_without_end(self, entry):
        """Filler after the body for as long as the client reads; its leaving ends the reply."""
        filler = b"x" * CHUNK
        while not self.state.stop.is_set():
            self.wfile.write(filler)
            entry["sent"] += len(filler)
        raise Aborted("server stopping")

    def hold_open(self):
        """Sends nothing and keeps the connection until the client closes it or the server
        stops; what the client sends meanwhile is read and dropped."""
        self.wfile.flush()
        while not self.state.stop.is_set():
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable and not self.connection.recv(65536):
                raise Aborted("client closed a stalled reply")
        raise Aborted("server stopping")

    def pause(self, seconds):
        # Waits on the stop event so that a stopping server does not wait out a long delay.
        if seconds and self.state.stop.wait(seconds):
            raise Aborted("server stopping")

    def wait_for_gate(self, name):
        opened = self.state.gate(name)
        while not opened.wait(0.05):
            if self.state.stop.is_set():
                raise Aborted("server stopping")

    def cut(self, how):
        self.wfile.flush()
        if how == "rst":
            # With a zero linger time close() discards the connection with RST instead of FIN.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.rfile.close()  # the file object holds a reference that would delay the close
            self.connection.close()
        raise Aborted(how)

    # ---- control ----

    def control(self, what):
        try:
            body = self.read_body()
            status, text = self.control_action(what, body)
        except (ValueError, TypeError, KeyError) as e:
            status, text = 400, f"bad control request: {e}\n"
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        if what == "stop" and status == 200:
            self.close_connection = True
            self.state.stop.set()

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def control_action(self, what, body):
        state, post = self.state, self.command == "POST"
        if what == "ping":
            return 200, "ok\n"
        if what == "log" and not post:
            with state.lock:
                # Replies end a moment after their client has read them: wait for them briefly.
                state.settled.wait_for(lambda: state.in_flight == 0, timeout=2)
                return 200, "".join(json.dumps(e) + "\n" for e in state.log)
        if what == "log/clear" and post:
            with state.lock:
                state.log.clear()
            return 200, "ok\n"
        if what == "rules" and not post:
            with state.lock:
                return 200, json.dumps([e["rule"] for e in state.rules]) + "\n"
        if what == "rules" and post:
            rules = json.loads(body or b"null")
            for rule in rules if isinstance(rules, list) else [rules]:
                state.add_rule(rule)
            return 200, "ok\n"
        if what == "rules/clear" and post:
            with state.lock:
                state.rules.clear()
            return 200, "ok\n"
        if what == "mount" and post:
            spec = json.loads(body)
            if not os.path.isdir(spec["root"]):
                raise ValueError("not a folder: " + spec["root"])
            state.mount(spec["prefix"], spec["root"])
            return 200, "ok\n"
        if what == "open" and post:
            state.gate(str(json.loads(body)["gate"])).set()
            return 200, "ok\n"
        if what == "stop" and post:
            return 200, "stopping\n"
        return 404, "unknown control request\n"


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False  # a stuck client must not keep the process alive at the end


def watch_limits(server, state, lifetime, idle):
    """Stops the server at the lifetime limit, after `idle` seconds without a request, or when
    told to."""
    while not state.stop.wait(0.1):
        now = time.monotonic()
        if now - state.started > lifetime:
            break
        if idle and now - max(state.last_request, state.started) > idle:
            break
    state.stop.set()
    server.shutdown()


def watch_stdin(state):
    """Stops the server when standard input closes (the parent test went away)."""
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except (OSError, ValueError):
        pass
    state.stop.set()


def parse_args(argv):
    p = argparse.ArgumentParser(description="fake patch server for tests (127.0.0.1 only)")
    p.add_argument("--root", help="release tree served at /")
    p.add_argument("--mount", action="append", default=[], metavar="PREFIX=DIR",
                   help="another tree served below PREFIX")
    p.add_argument("--rules", help="JSON file with a list of fault rules")
    p.add_argument("--port-file", help="file to write the port number to")
    p.add_argument("--lifetime", type=float, default=300.0, help="seconds until it stops")
    p.add_argument("--idle", type=float, default=0.0, help="stop after this many seconds "
                   "without a request (0: never)")
    p.add_argument("--stdin-watch", action="store_true", help="stop when stdin closes")
    return p.parse_args(argv)


def build_state(args):
    mounts = {}
    if args.root:
        mounts["/"] = os.path.realpath(args.root)
    for spec in args.mount:
        prefix, _, root = spec.partition("=")
        mounts["/" + prefix.strip("/")] = os.path.realpath(root)
    rules = []
    if args.rules:
        with open(args.rules, encoding="utf-8") as f:
            rules = json.load(f)
    return State(mounts, rules)


def main(argv):
    args = parse_args(argv)
    state = build_state(args)
    Handler.state = state
    server = Server(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="ascii") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)  # readers never see a half-written number
    print(f"port {port}", flush=True)
    threading.Thread(target=watch_limits, args=(server, state, args.lifetime, args.idle),
                     daemon=True).start()
    if args.stdin_watch:
        threading.Thread(target=watch_stdin, args=(state,), daemon=True).start()
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
