#!/usr/bin/python3
"""Stress for pelmo.exe under wine (not a CI test): starts the program many
times, a few at a time, each start with two tasks against a private sshd and
one against a port whose full accept queue makes the kernel drop SYNs, and
counts the two ways a start can go wrong:

  silent  the process ended, or showed nothing at all, within --banner s
  stuck   a run announced its start and showed neither a completion nor an
          error line within its bound (--bound s; the dropped connect gets
          20 s more for its limit)

Everything runs in a private network namespace (loopback only) with a fresh
wine prefix whose wineserver is started inside it, as the operator's
machine and the failing CI runs had it. Needs root. Run it niced:

    nice -n 10 /usr/bin/python3 scripts/stress-windows.py [--starts 500] [--jobs 4]
"""

import argparse
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

warnings.filterwarnings("ignore")  # the cryptography module's deprecations, on import
REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

from harness import (BANNER_RE, DONE_RE, OPENSSH_PASSWORD, OPENSSH_USER, START_RE,  # noqa: E402
                     HostKey, ensure_openssh_user, logical_lines, noise, start_sshd,
                     task_line)

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"


def reexec_in_netns():
    """Runs this script again in a network namespace of its own."""
    inner = "ip link set lo up && exec /usr/bin/python3 \"$0\" --in-netns \"$@\""
    os.execvp("unshare", ["unshare", "--net", "sh", "-c", inner, __file__, *sys.argv[1:]])


class Start:
    """One start of pelmo.exe: its output collected, its verdict decided."""

    def __init__(self, n, env, work, files, drop_port, args):
        self.n, self.args, self.drop_port = n, args, drop_port
        work.mkdir(parents=True)
        for name, text in files.items():
            (work / name).write_text(text)
        self.work = work
        self.buf = bytearray()
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([WINE, str(args.bin), *getattr(args, "argv", [])], cwd=work, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=args.stderr)
        self.reader = threading.Thread(target=self._pump, daemon=True)
        self.reader.start()

    def _pump(self):
        fd = self.proc.stdout.fileno()
        while chunk := os.read(fd, 65536):
            with self.lock:
                self.buf += chunk

    def lines(self):
        with self.lock:
            return logical_lines(bytes(self.buf))

    def run(self) -> tuple:
        """Waits for the verdict: ("ok" | "silent" | "stuck", detail)."""
        started = time.monotonic()
        if self.args.churn:
            return self.churn(started)
        try:
            while True:
                time.sleep(0.2)
                elapsed = time.monotonic() - started
                lines = self.lines()
                if self.proc.poll() is not None:
                    self.reader.join(2)
                    lines = self.lines()
                    kind = "silent" if not self.buf else "ended"
                    return kind, f"exit {self.proc.returncode} after {elapsed:.1f} s, {len(lines)} lines"
                if not self.buf:
                    if elapsed > self.args.banner:
                        return "silent", f"no output within {self.args.banner} s (still running)"
                    continue
                starts = [m.group(1) for m in map(START_RE.fullmatch, lines) if m]
                done = sum(1 for line in lines if DONE_RE.fullmatch(line))
                drop = f"127.0.0.1:{self.drop_port}"
                errors = [line for line in lines if line.startswith("[Error]")]
                drop_errors = sum(1 for e in errors if drop in e)
                server_ends = done + len(errors) - drop_errors
                server_starts = sum(1 for s in starts if s.startswith("srv"))
                if server_starts >= 2 and server_ends >= 2 and drop_errors >= 1:
                    if errors and drop_errors != len(errors):
                        return "ok", "error lines: " + " / ".join(e for e in errors if drop not in e)
                    return "ok", f"{elapsed:.1f} s"
                if elapsed > self.args.bound + 20:
                    return "stuck", (f"after {elapsed:.0f} s: server runs started {server_starts}, "
                                     f"ended {server_ends}; dropped connect errors {drop_errors}")
        finally:
            self.stop()

    def churn(self, started) -> tuple:
        """Churn mode: lets the start live a random while, then ends it;
        only a start that ended by itself counts against it."""
        import random
        try:
            time.sleep(random.uniform(0.2, self.args.churn))
            if self.proc.poll() is not None:
                kind = "silent" if not self.buf else "ended"
                return kind, f"exit {self.proc.returncode} after {time.monotonic() - started:.1f} s"
            return "ok", ""
        finally:
            self.stop()

    def stop(self):
        # As the test harness does: SIGTERM, then SIGKILL after 2 s.
        if self.proc.poll() is None and self.args.kill == "kill":
            self.proc.kill()
            self.proc.wait()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(2)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)

    def transcript(self) -> str:
        with self.lock:
            return bytes(self.buf).decode("utf-8", "replace")


class TraceRing:
    """Reads the server's stderr, keeps its last lines, saves them at a crash."""

    def __init__(self, top, keep=400000):
        from collections import deque
        self.top, self.ring, self.crashes = top, deque(maxlen=keep), 0
        self.log = open(top / "wineserver.log", "ab")
        r, w = os.pipe()
        self.writer = os.fdopen(w, "wb")
        threading.Thread(target=self._read, args=(r,), daemon=True).start()

    def _read(self, fd):
        with os.fdopen(fd, "rb") as f:
            for line in f:
                self.ring.append(line)
                if b"wineserver crashed" in line or b"previous instance" in line:
                    self.log.write(line)
                    self.log.flush()
                    self.crashes += 1
                    (self.top / f"crash-{self.crashes}.trace").write_bytes(b"".join(self.ring))


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--starts", type=int, default=500)
    p.add_argument("--jobs", type=int, default=4, help="starts running at once")
    p.add_argument("--bin", default=os.environ.get("PELMO_BIN", REPO / "build-windows" / "pelmo.exe"))
    p.add_argument("--banner", type=float, default=30, help="longest wait for the first output")
    p.add_argument("--bound", type=float, default=30, help="longest wait for a run to end")
    p.add_argument("--keep", action="store_true", help="keep the prefix and transcripts")
    p.add_argument("--server-trace", action="store_true",
                   help="run the wineserver with request tracing (-d1) and keep the last "
                        "requests before each crash in crash-N.trace")
    p.add_argument("--busy", type=int, default=0,
                   help="busy loops to run beside: every failure seen so far came on a loaded "
                        "machine")
    p.add_argument("--busy-nice", type=int, default=None,
                   help="the busy loops' nice value (default: the script's own); below the "
                        "script's, they starve the wineserver and the starts")
    p.add_argument("--churn", type=float, default=0,
                   help="instead of waiting for runs, end each start after a random time of up "
                        "to this many seconds (the server crashes at process ends)")
    p.add_argument("--kill", choices=("term", "kill"), default="term",
                   help="how a start is ended: SIGTERM then SIGKILL after 2 s, as the tests do, "
                        "or SIGKILL at once")
    p.add_argument("--tasks", choices=("all", "none", "drop", "srv"), default="all",
                   help="which of the three tasks each start gets (with --churn, to narrow down)")
    p.add_argument("--repro", choices=("handles", "without-handles"),
                   help="churn the reduction in scripts/wine-repro/ instead of pelmo.exe: one "
                        "query of the handle list, or every other class (built with mingw-w64)")
    p.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.bin = Path(args.bin).resolve()
    if os.geteuid() != 0:
        sys.exit("stress: needs root (network namespace, sshd with password logins)")
    if args.repro:
        out = Path(tempfile.mkdtemp(prefix="pelmo-repro-")) / "handle_query.exe"
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-o", str(out),
                        str(REPO / "scripts" / "wine-repro" / "handle_query.c"), "-lntdll"], check=True)
        args.bin = out
        args.argv = ["--without-handles"] if args.repro == "without-handles" else []
        if not args.churn:
            args.churn = 4
    if not args.bin.is_file():
        sys.exit(f"stress: {args.bin} not built (scripts/build-windows.sh)")
    if not args.in_netns:
        reexec_in_netns()
    ensure_openssh_user()

    top = Path(tempfile.mkdtemp(prefix="pelmo-stress-"))
    remote = Path(tempfile.mkdtemp(prefix="pelmo-stress-remote-", dir="/tmp"))
    env = dict(os.environ, WINEPREFIX=str(top / "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    sshd = None
    listener = filler = None
    failures = {"silent": 0, "stuck": 0, "ended": 0}
    try:
        os.chmod(remote, 0o755)
        for i, size in enumerate((0, 1000, 40000, 300000)):
            f = remote / f"f{i}.bin"
            f.write_bytes(noise(size, i))
            os.chmod(f, 0o644)
        key = HostKey(top / "host_key")
        sshd = start_sshd(top / "sshd", key, log_level="INFO", MaxStartups="100")
        import socket
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        drop_port = listener.getsockname()[1]
        filler = socket.socket()
        filler.connect(("127.0.0.1", drop_port))

        (top / "prefix").mkdir()
        # The server's own messages (a crash says so on its stderr) go to a
        # log, and a crash leaves a core in its directory.
        # A server that a client starts after a crash inherits both.
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY,) * 2)
        args.stderr = open(top / "wineserver.log", "ab")
        if args.server_trace:
            # The trace is far too large to keep whole: a ring of its last
            # lines, written out when the server says it crashed.
            tracer = TraceRing(top)
            args.stderr.close()
            args.stderr = tracer.writer
            subprocess.Popen([WINESERVER, "-f", "-p", "-d1"], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=args.stderr)
            time.sleep(1)
        else:
            subprocess.run([WINESERVER, "-p"], env=env, check=True, stderr=args.stderr)
        subprocess.run([WINE, "wineboot", "--init"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)

        def one(n):
            work = top / "runs" / str(n)
            tasks = (task_line("srv-a", sshd.address, OPENSSH_USER, OPENSSH_PASSWORD, remote,
                               work / "a")
                     + task_line("drop", f"127.0.0.1:{drop_port}")
                     + task_line("srv-b", sshd.address, OPENSSH_USER, OPENSSH_PASSWORD, remote,
                                 work / "b"))
            keep = {"all": ("srv-a", "drop", "srv-b"), "none": (), "drop": ("drop",),
                    "srv": ("srv-a", "srv-b")}[args.tasks]
            tasks = "".join(line + "\n" for line in tasks.splitlines() if line.split(" ")[0] in keep)
            files = {"tasks.txt": tasks, "known_hosts": key.known_hosts_line(sshd.port)}
            s = Start(n, env, work / "w", files, drop_port, args)
            kind, detail = s.run()
            if kind != "ok":
                # The verdict first: a silent start has no transcript of its own.
                (top / "runs" / f"{n}.transcript").write_text(
                    f"{kind}: {detail} (ended {time.strftime('%H:%M:%S')})\n---\n{s.transcript()}")
            else:
                shutil.rmtree(work, ignore_errors=True)
            return n, kind, detail

        def busy_priority():
            if args.busy_nice is not None:
                os.setpriority(os.PRIO_PROCESS, 0, args.busy_nice)
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=busy_priority)
                for _ in range(args.busy)]
        began = time.monotonic()
        with ThreadPoolExecutor(args.jobs) as pool:
            for i, (n, kind, detail) in enumerate(pool.map(one, range(args.starts)), 1):
                if kind != "ok":
                    failures[kind] += 1
                    print(f"start {n}: {kind}: {detail}", flush=True)
                elif detail.startswith("error lines"):
                    print(f"start {n}: {detail}", flush=True)
                if i % 25 == 0:
                    print(f"  {i} starts, {time.monotonic() - began:.0f} s, failures {failures}",
                          flush=True)
        elapsed = time.monotonic() - began
    finally:
        for b in locals().get("busy", []):
            b.kill()
            b.wait()
        for s in (filler, listener):
            if s:
                s.close()
        if sshd:
            sshd.stop()
        subprocess.run([WINESERVER, "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(remote, ignore_errors=True)
        log = top / "wineserver.log"
        # The crashed server says so when it can; the next one always does.
        text = log.read_text(errors="replace") if log.exists() else ""
        crashes = max(text.count("wineserver crashed"), text.count("seems to have crashed"))
        print(f"wineserver crashes: {crashes}")
        if args.keep or any(failures.values()):
            print(f"kept {top}")
        else:
            shutil.rmtree(top, ignore_errors=True)
    print(f"{args.starts} starts, {args.jobs} at a time, in {elapsed:.0f} s: "
          f"silent {failures['silent']}, stuck {failures['stuck']}, "
          f"ended with output {failures['ended']}")
    sys.exit(1 if any(failures.values()) else 0)


if __name__ == "__main__":
    main()
