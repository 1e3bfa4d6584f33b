#!/usr/bin/env python3
"""Closes the launcher's window at random moments while a check downloads packs and while the HD
downloader fetches its group, many times, and requires that every run ends with status 0 and
without a sanitizer report; then requires that a folder left in the middle of a check's download
resumes from its partial file on the next start.

Usage: close_during_download_test.py --launcher EXE --release-tool EXE --close-tool EXE
                                     [--slow-exit LIB] [--runs N] [--jobs J] [--seed S]

The release is made by the release tool from plain files: two base packs that the fake patch
server trickles, so that a check's download lasts a few seconds, and one HD group that the
launcher fetches at 1 MB/s. The launcher runs in test mode in one virtual display (Xvfb,
tests/x_display.py) shared by up to J runs at a time; the close is an X11 WM_DELETE_WINDOW message
from the close tool, GTK's normal close path. Each run picks its moment: during the check's
download (a base pack's partial file exists), during the HD transfer (the HD pack's partial file
exists), or at any time after the start line. A close during a check's download must not wait out the launcher's quit bound
(the check leaves its transfer at once): with --slow-exit each run's normal end leaves a mark,
which a launcher that waits out its bound (and ends with _Exit) does not; the script reports how
long those closes took. Built
with AddressSanitizer, a report lands in a file of its own (log_path) and
fails the run; leaks are not looked for (GTK and WebKit keep memory at exit). With --slow-exit
the library is preloaded into the launcher: the end of the process lasts 1.5 s longer, after its
static objects are gone, so that a thread still running then is caught.

A run still going 10 s after its close is looked at with gdb: when its event loop still waits,
idle, the close message counts as lost (seen rarely on a loaded machine) and is sent once more;
a run that is ending gets up to 30 s from its close. A run still going then fails with every
thread's stack.

Every process is started in its own process group and its group is ended on every path."""

import argparse
import concurrent.futures
import glob
import json
import os
import random
import signal
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import process_group  # noqa: E402
from launcher_window_test import launcher_env as window_test_env  # noqa: E402
from x_display import Display, close_windows  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "fake_patch_server.py")

# How long a run may take to end after its window was asked to close: the launcher waits up to
# 3 s for its threads, ASan makes everything slower, and six of them end on a loaded machine.
EXIT_WAIT = 30
# How long a run waits for the end after its first close before it looks whether the close was
# lost (and asks again) or the launcher is still ending (and gets the rest of EXIT_WAIT).
UNANSWERED_WAIT = 10
# How long a run may take to reach the moment it closes at.
MOMENT_WAIT = 90
# How long the launcher waits for its threads at the end (app/launcher/quit.h). Whether a run
# waited it out is told by the slow-exit library's mark (tests/support/slow_exit.cpp), not by a
# time: the launcher then ends with _Exit, which skips the library's sleep and its mark.
QUIT_BOUND = 3.0
MARK = "normal-end"  # the slow-exit library's mark, in the run's home


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def make_release(tool, folder):
    plain = os.path.join(folder, "plain")
    rng = random.Random(7)
    write(os.path.join(plain, "oyna"), b"<!doctype html><title>Velmo Online</title>\n")
    write(os.path.join(plain, "assets", "more.bin"), rng.randbytes(1_200_000))
    write(os.path.join(plain, "assets", "world.bin"), rng.randbytes(1_200_000))
    write(os.path.join(plain, "hd", "sharp", "textures.bin"), rng.randbytes(3_000_000))
    release = os.path.join(folder, "release")
    proc = process_group.start([tool, plain, release, "--groups", "--packs", "2"],
                               stdout=open(os.devnull, "wb"))
    try:
        if proc.wait(60) != 0:
            raise RuntimeError("the release tool failed")
    finally:
        process_group.end(proc)
    return release


class Server:
    """The fake patch server, trickling the base packs at about 0.4 MB/s: a check's download
    lasts longer than the launcher waits for its threads at the end."""

    def __init__(self, folder, release):
        rules = os.path.join(folder, "rules.json")
        with open(rules, "w", encoding="utf-8") as f:
            json.dump([{"path": "/packs/base*", "trickle": [16384, 0.04]}], f)
        port_file = os.path.join(folder, "port")
        self.proc = process_group.start(
            [sys.executable, SERVER, "--root", release, "--rules", rules, "--port-file", port_file,
             "--lifetime", "900", "--stdin-watch"],
            stdin=process_group.subprocess.PIPE, stdout=open(os.devnull, "wb"),
            stderr=open(os.path.join(folder, "server.log"), "wb"))
        deadline = time.monotonic() + 30
        while not read_text(port_file).strip():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the fake patch server did not start")
            time.sleep(0.05)
        self.base = "http://127.0.0.1:" + read_text(port_file).strip()

    def log(self):
        with urllib.request.urlopen(self.base + "/__control/log", timeout=10) as r:
            return [json.loads(line) for line in r.read().decode().splitlines() if line.strip()]

    def clear_log(self):
        urllib.request.urlopen(urllib.request.Request(self.base + "/__control/log/clear",
                                                      method="POST"), timeout=10).close()

    def end(self):
        process_group.end(self.proc)


def launcher_env(home, base, display, slow_exit=None):
    env = window_test_env(
        home,
        DISPLAY=display,
        VO_TEST="",
        VO_TEST_LOG=os.path.join(home, "test.log"),
        VO_INSTALL_DIR=os.path.join(home, "install"),
        VO_PATCH_BASE=base,
        VO_HD_RATE="1",
    )
    # The sanitizers' settings are this script's own, whatever the caller's were.
    env = {k: v for k, v in env.items() if not k.startswith("ASAN_")}
    env.update(
        ASAN_OPTIONS="detect_leaks=0:log_path=" + os.path.join(home, "asan"),
        UBSAN_OPTIONS="print_stacktrace=1:log_path=" + os.path.join(home, "ubsan"),
    )
    if slow_exit:
        env["LD_PRELOAD"] = slow_exit
        env["SLOW_EXIT_MARK"] = os.path.join(home, MARK)
        # The preloaded library comes before the sanitizer's runtime; it intercepts nothing.
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    return env


def parts(home):
    """The partial pack files of a run's install folder, by name, with their sizes."""
    found = {}
    for path in glob.glob(os.path.join(home, "install", "packs", "*.part")):
        try:
            found[os.path.basename(path)] = os.path.getsize(path)
        except FileNotFoundError:
            pass  # installed in the meantime
    return found


def wait_until(test, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.02)
    return False


def moment_reached(kind, home):
    """Whether a run of `kind` has reached the point from which it waits its random delay."""
    if kind == "check":
        return any(n.startswith("base") and s > 0 for n, s in parts(home).items())
    if kind == "hd":
        return parts(home).get("hd-sharp.part", 0) > 0
    return "start (pid" in read_text(os.path.join(home, "test.log"))


DELAYS = {"check": 1.5, "hd": 2.0, "any": 7.0}  # the random delay's upper end, seconds


def one_run(args, index, kind, delay, base, display, folder):
    home = os.path.join(folder, f"run-{index}")
    os.makedirs(home)
    result = {"index": index, "kind": kind, "delay": delay, "home": home}
    with process_group.group([args.launcher], env=launcher_env(home, base, display, args.slow_exit),
                             cwd=home,
                             stdout=open(os.path.join(home, "stdout"), "wb"),
                             stderr=open(os.path.join(home, "stderr"), "wb")) as proc:
        log = os.path.join(home, "test.log")
        if not wait_until(lambda: moment_reached(kind, home) or proc.poll() is not None or
                          "patch: error" in read_text(log), MOMENT_WAIT) or \
                not moment_reached(kind, home):
            result["failure"] = f"the moment '{kind}' was not reached"
            return result
        time.sleep(delay)
        result["parts_at_close"] = parts(home)
        said = ask_to_close(args.close_tool, proc.pid, display)
        asked = time.monotonic()
        result["close_tool"] = said
        if not said.startswith("status 0"):
            result["failure"] = "the window could not be asked to close"
        try:
            try:
                result["status"] = proc.wait(UNANSWERED_WAIT)
            except process_group.subprocess.TimeoutExpired:
                # Seen about once in a hundred runs on a loaded machine: the launcher's event loop
                # still runs, idle, and the window stays, as if the message never arrived. Only
                # then is the close asked again. A launcher that is ending gets the rest of
                # EXIT_WAIT: on a loaded machine its end may take longer than UNANSWERED_WAIT,
                # and whether it waited out its quit bound is told by the mark, not the time.
                stacks = thread_stacks(proc.pid)
                if "run_loop_impl" in main_thread_stack(stacks):
                    result["lost_close"] = main_thread_stack(stacks)
                    result["close_tool"] += " / again: " + ask_to_close(args.close_tool,
                                                                        proc.pid, display)
                    asked = time.monotonic()
                    result["status"] = proc.wait(EXIT_WAIT)
                else:
                    result["status"] = proc.wait(max(1, EXIT_WAIT - (time.monotonic() - asked)))
            result["exit_seconds"] = time.monotonic() - asked
        except process_group.subprocess.TimeoutExpired:
            result.setdefault("failure", "still running after the close")
            result.setdefault("stacks", thread_stacks(proc.pid))
    result["parts_after"] = parts(home)
    result["normal_end"] = os.path.exists(os.path.join(home, MARK))
    reports = glob.glob(os.path.join(home, "asan*")) + glob.glob(os.path.join(home, "ubsan*"))
    log = read_text(os.path.join(home, "test.log")) + read_text(os.path.join(home, "stderr"))
    if reports or "AddressSanitizer" in log or "runtime error:" in log:
        result["failure"] = "a sanitizer report: " + ", ".join(reports or ["in the log"])
    elif "failure" not in result and result.get("status") != 0:
        result["failure"] = f"exit status {result.get('status')}"
    return result


def ask_to_close(close_tool, pid, display):
    """Asks the windows of `pid` to close; returns the close tool's status and what it said."""
    status, said = close_windows(close_tool, pid, display)
    return f"status {status}: {said}"


def main_thread_stack(stacks):
    """The part of gdb's `thread apply all bt` output that shows thread 1."""
    at = stacks.find("\nThread 1 ")
    return stacks[at + 1:] if at >= 0 else stacks[-3000:]


def thread_stacks(pid):
    """Every thread's stack of the process `pid`, as gdb prints them, or why there are none."""
    try:
        done = process_group.subprocess.run(
            ["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
            capture_output=True, text=True, timeout=60, start_new_session=True)
        return done.stdout + done.stderr
    except (OSError, process_group.subprocess.SubprocessError) as e:
        return f"no stacks: {e!r}"


def guarded_run(args, index, kind, delay, base, display, folder):
    """one_run, with a fault of this script counted as the run's failure."""
    try:
        return one_run(args, index, kind, delay, base, display, folder)
    except Exception as e:  # noqa: BLE001 - reported as the run's failure
        return {"index": index, "kind": kind, "delay": delay,
                "home": os.path.join(folder, f"run-{index}"), "failure": f"the test broke: {e!r}"}


def resume_run(args, home, server, display):
    """Starts the launcher again on a folder left in the middle of a download and waits for its
    check to end; returns (the check's result line, the Range values each partial pack should be
    asked with, the Range values it was asked with)."""
    partial = parts(home)
    log = os.path.join(home, "test.log")
    os.remove(log)
    server.clear_log()
    check_lines = lambda: [l for l in read_text(log).splitlines()
                           if l.startswith(("patch: ready", "patch: error"))]
    with process_group.group([args.launcher], env=launcher_env(home, server.base, display),
                             cwd=home, stdout=open(os.devnull, "wb"),
                             stderr=open(os.devnull, "wb")) as proc:
        wait_until(lambda: check_lines() or proc.poll() is not None, MOMENT_WAIT)
        lines = check_lines()
    wanted = {f"/packs/{name[:-len('.part')]}.vop": f"bytes={size}-"
              for name, size in partial.items() if name.startswith("base")}
    ranges = {e["path"]: e["range"] for e in server.log() if e["path"] in wanted}
    return (lines[0] if lines else "no check line"), wanted, ranges


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--release-tool", required=True)
    parser.add_argument("--close-tool", required=True)
    parser.add_argument("--slow-exit")
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    for tool in ("launcher", "release_tool", "close_tool", "slow_exit"):
        if getattr(args, tool):
            setattr(args, tool, os.path.abspath(getattr(args, tool)))
    # A test runner's SIGTERM still ends every group this script started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    kinds = ["check", "hd", "any"]
    plan = [(i, kinds[i % 3], rng.uniform(0, DELAYS[kinds[i % 3]])) for i in range(args.runs)]
    print(f"close test: {args.runs} runs, {args.jobs} at a time, seed {seed}", flush=True)

    started = time.monotonic()
    failures = []
    server = display = None
    with tempfile.TemporaryDirectory(prefix="vo-close-") as folder:
        try:
            release = make_release(args.release_tool, folder)
            server = Server(folder, release)
            display = Display()
            with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
                runs = [pool.submit(guarded_run, args, i, kind, delay, server.base, display.name,
                                    folder) for i, kind, delay in plan]
                results = [r.result() for r in runs]
            for r in results:
                line = (f"run {r['index']:2} {r['kind']:5} +{r['delay']:.2f} s: "
                        f"status {r.get('status')}, ended {r.get('exit_seconds', 0):.2f} s "
                        f"after the close; partial files at close {sorted(r.get('parts_at_close', {}))}")
                print(line + (f"  FAILED: {r['failure']}" if "failure" in r else ""))
                if "failure" in r:
                    failures.append(f"run {r['index']}: {r['failure']} ({r['home']})")
                    for name in glob.glob(os.path.join(r["home"], "asan*")):
                        print(read_text(name)[:4000])
                    print(f"-- the close tool: {r.get('close_tool')}")
                    print("-- its log, last lines:")
                    print("\n".join(read_text(os.path.join(r["home"], "test.log")).splitlines()[-40:]))
                    print(read_text(os.path.join(r["home"], "stderr"))[-4000:])
                    if "stacks" in r:
                        print("-- its threads:")
                        print(r["stacks"][-30000:])

            lost = [r for r in results if "lost_close" in r]
            print(f"closes not acted on until asked again: {len(lost)} "
                  f"({', '.join(str(r['index']) for r in lost) or 'none'})")
            for r in lost[:1]:
                print(f"-- run {r['index']}, its main thread when the first close went unanswered:")
                print(r["lost_close"][:4000])
            statuses = sorted({r.get("status") for r in results}, key=str)
            print(f"exit statuses seen: {statuses}")
            in_check = [r for r in results if any(n.startswith("base") for n in
                                                  r.get("parts_at_close", {}))]
            in_hd = [r for r in results if "hd-sharp.part" in r.get("parts_at_close", {})]
            print(f"closed during a check's download: {len(in_check)}, during an HD transfer: "
                  f"{len(in_hd)}")
            if not in_check or not in_hd:
                failures.append("no close fell during a check's download or an HD transfer")
            # A check leaves its transfer at quit: its close does not wait out the bound. A
            # launcher that waits it out ends with _Exit, without the slow-exit library's mark.
            check_exits = [r["exit_seconds"] for r in in_check if "exit_seconds" in r]
            if check_exits:
                print(f"closes during a check's download ended {min(check_exits):.2f} to "
                      f"{max(check_exits):.2f} s after the close (the slow exit included); the "
                      f"launcher waits at most {QUIT_BOUND:.0f} s for its threads")
            if args.slow_exit:
                cut = [r["index"] for r in in_check if "status" in r and not r["normal_end"]]
                print(f"closes during a check's download that waited out the quit bound: "
                      f"{len(cut)} ({', '.join(map(str, cut)) or 'none'})")
                if cut:
                    failures.append("a close during a check's download waited out the quit bound")
            else:
                print("without --slow-exit the quit bound is not looked at")
            # A check's partial files stay for the next start to resume from.
            kept = [r for r in in_check if any(n.startswith("base") for n in r["parts_after"])]
            if not kept:
                failures.append("no partial base pack was left by a close during a download")
            else:
                line, wanted, ranges = resume_run(args, kept[0]["home"], server, display.name)
                print(f"resumed run {kept[0]['index']}: {line}; ranges asked {ranges}")
                if not line.startswith("patch: ready"):
                    failures.append(f"the resumed check did not end ready: {line}")
                if ranges != wanted:
                    failures.append(f"the resumed check asked {ranges}, not {wanted}")
        finally:
            for child in (display, server):
                if child is not None:
                    child.end()
    print(f"close test: {time.monotonic() - started:.1f} s")
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
