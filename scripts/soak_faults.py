#!/usr/bin/python3
"""Fault soak with content checks. One program process runs six tasks
(intervals 0, 500ms and 1s, each with and without unpacking) against a
private sshd through a relay that injects per connection, at random: a cut
(FIN) or a reset (RST) at a random byte offset in either direction, a stall
(some beyond the program's 60 s limits), a slow link or a refused
connection, and in the long-link phase a one-way delay. Beside that the sshd
is restarted, the program is SIGKILLed and started again, the tmpfs holding
the local folders is filled and freed, local files are deleted, truncated,
made read-only or replaced by folders, and remote files and folders change
size, appear and go. A control task mirrors the same tree over a direct
connection to a second sshd. Needs root (sshd with password logins, tmpfs).

Checked all along: no local file has a size the remote file had while its
content is other than what the remote file held at that size (every such
file is hashed each time it changes; every remote size is held by one
content only, as a rewrite to the same size is by design never fetched
again); no full-size .gz stays beside its unpacked output; the program never
ends by itself; every console line is one the program prints, whole. Once
the faults stop, every task must converge (its local tree holds the remote
tree, unpacked where asked) within --converge-limit seconds, and open
descriptors and resident memory must not have grown from the converged
state at the start to the one at the end. Any violation fails the run
(exit 1) and the seed is printed for repeating it.

    /usr/bin/python3 scripts/soak_faults.py [--minutes 30] [--seed S] [--smoke]
        [--bin build/pelmo]

Under wine: PELMO_BIN=build-windows/pelmo.exe PELMO_EMULATOR=/usr/lib/wine/wine64
(scripts/soak-faults-windows.sh sets up a prefix of its own).
"""

import argparse
import collections
import gzip
import hashlib
import math
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

warnings.filterwarnings("ignore")  # the cryptography module's deprecations, on import
REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

from harness import (BANNER_RE, DONE_RE, OPENSSH_PASSWORD, OPENSSH_USER, RULE, START_RE,  # noqa: E402
                     HostKey, ensure_openssh_user, framing_faults, free_port, logical_lines,
                     sshd_config, status_prints, task_line)

import soak_hostile  # noqa: E402  (its /proc sampler)

MiB = 1 << 20
BLOCK = 32768
TASKS = [("i0", "0", False), ("i0-gz", "0", True), ("i500", "500ms", False),
         ("i500-gz", "500ms", True), ("i1s", "1s", False), ("i1s-gz", "1s", True)]
CONTROL = "control"
LINE_RES = [BANNER_RE, re.compile(re.escape(RULE)), DONE_RE,
            re.compile(r"\[Error\] SSH 连接失败: \S.*"), re.compile(r"\[Error\] SFTP 开启失败: \S.*"),
            re.compile(r"\[Error\] 输出受阻，丢弃了 \d+ 行")]
CONTROL_CHARS = re.compile(r"[\x00-\x1f\x7f\ufffd]")
SESSION_CLOSED = b"session closed for local user"


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def log_uniform(rng, lo, hi) -> int:
    return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))


def is_gz(name: str) -> bool:
    return name.lower().endswith(".gz")


class Abort(Exception):
    """Ends the soak early; the summary still follows."""


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.faults = collections.Counter()
        self.violations = []
        self.hashed = 0
        self.excused = 0
        self.errors = collections.Counter()

    def fault(self, kind, n=1):
        with self.lock:
            self.faults[kind] += n

    def violation(self, text):
        with self.lock:
            self.violations.append(f"{time.strftime('%H:%M:%S', time.gmtime())} {text}")
            n = len(self.violations)
        if n <= 20:
            print(f"  VIOLATION: {text}", flush=True)
        elif n == 21:
            print("  (further violations only counted)", flush=True)


# ---------------------------------------------------------------- remote tree

class Remote:
    """The served tree and every content each remote file has had. Contents
    change only by rename, so a reader always sees one whole version; each
    path takes a size at most once, so a size names one content."""

    def __init__(self, base: Path, rng: random.Random, files: int, big: int):
        self.root = base / "tree"
        self.staging = base / "staging"
        self.root.mkdir()
        self.staging.mkdir()
        self.rng = rng
        self.lock = threading.Lock()
        self.current = {}      # rel -> bytes
        self.dirs = set()      # rel dirs
        self.versions = {}     # rel -> {size: bytes}
        self.outputs = {}      # rel of a valid .gz -> {size: bytes} of its unpacked content
        self.digests = {}      # rel -> (sha of the current content, sha of its unpacked output)
        self.counter = 0
        self.static = set()    # never changed (the non-gzip .gz)
        self._build(files, big)

    def _new_name(self, ext=".bin"):
        self.counter += 1
        return f"n{self.counter:04d}{ext}"

    def _build(self, files, big):
        rng = self.rng
        dirs = ["d0", "d1", "d1/sub", "d2", "d2/a", "d2/a/b", "d2/a/b/c", "d3", "empty",
                "d4 空格", "d5", "d5/x", "d6", "d7", "d7/y"]
        for d in dirs:
            self._mkdir(d)
        awkward = [0, 1, 2, 4095, 4096, 4097, 32767, 32768, 32769, 65535, 65536, 65537,
                   98304, 98305, 131071]
        sizes = awkward + [log_uniform(rng, 1, 300 * 1024) for _ in range(max(0, files - len(awkward)))]
        sizes += [rng.randint(1, 4) * MiB + rng.randint(-1, 1) for _ in range(big)]
        places = [""] + [d for d in dirs if d != "empty"]
        for size in sizes:
            rel = f"{rng.choice(places)}/{self._new_name()}".lstrip("/")
            self._put(rel, rng.randbytes(size))
        # Multi-member, empty and upper-case .gz files, and one that is no
        # gzip at all (left as downloaded).
        for i in range(12):
            members = rng.choice([1, 1, 2, 3])
            self._put(f"{rng.choice(places)}/g{i:02d}.csv.gz".lstrip("/"), self._gzip(members))
        self._put("d0/empty.gz", gzip.compress(b""))
        self._put("d1/UPPER.GZ", self._gzip(2))
        self.static.add("d3/notgzip.gz")
        self._put("d3/notgzip.gz", b"")

    def _text(self, n: int) -> bytes:
        rng = self.rng
        return "".join(f"{rng.randrange(10**6)},{rng.random():.6f},row\n" for _ in range(n)).encode()

    def _gzip(self, members: int) -> bytes:
        return b"".join(gzip.compress(self._text(log_uniform(self.rng, 1, 8000)),
                                      compresslevel=self.rng.choice([1, 6, 9]))
                        for _ in range(members))

    def _mkdir(self, rel):
        (self.root / rel).mkdir(parents=True, exist_ok=True)
        os.chmod(self.root / rel, 0o755)
        self.dirs.add(rel)

    def _record(self, rel, data):
        """A new version, and the current one from now on."""
        self.versions.setdefault(rel, {})[len(data)] = data
        out_digest = None
        if is_gz(rel) and rel not in self.static:
            self.outputs.setdefault(rel, {})
            out = gzip.decompress(data)
            self.outputs[rel][len(out)] = out
            out_digest = sha(out)
        self.current[rel] = data
        self.digests[rel] = (sha(data), out_digest)

    def _put(self, rel, data):
        """Known before it is served: a fetch can bring nothing unknown."""
        with self.lock:
            self._record(rel, data)
        tmp = self.staging / f"t{self.counter}-{self.rng.getrandbits(32)}"
        tmp.write_bytes(data)
        os.chmod(tmp, 0o644)
        os.rename(tmp, self.root / rel)

    def total(self) -> int:
        return sum(len(d) for d in self.current.values()) + sum(
            max(v) for v in self.outputs.values())

    def change(self, stats: Stats):
        """One change that alters a size, a file or a folder."""
        rng = self.rng
        kind = rng.choice(["append", "append", "truncate", "rewrite", "rewrite", "new-file",
                           "delete-file", "new-folder", "delete-folder"])
        with self.lock:
            names = sorted(r for r in self.current if r not in self.static and len(self.current[r]) < 5 * MiB)
            dirs = sorted(self.dirs)
        if not names:
            return
        rel = rng.choice(names)
        old = self.current[rel]
        if kind in ("append", "truncate", "rewrite"):
            for _ in range(20):
                if is_gz(rel):
                    # A .gz only grows by members or is replaced whole: a cut
                    # one would unpack to whatever zlib makes of it.
                    data = old + self._gzip(1) if kind == "append" else self._gzip(rng.randint(1, 3))
                elif kind == "append":
                    data = old + rng.randbytes(log_uniform(rng, 1, 100 * 1024))
                elif kind == "truncate":
                    if not old:
                        break
                    data = old[:rng.randrange(len(old))]
                else:
                    data = rng.randbytes(log_uniform(rng, 1, 300 * 1024))
                with self.lock:
                    fresh = len(data) not in self.versions[rel] and (
                        not is_gz(rel) or len(gzip.decompress(data)) not in self.outputs[rel])
                if fresh:
                    self._put(rel, data)
                    stats.fault(f"remote {kind}")
                    return
            return
        if kind == "new-file":
            parent = rng.choice([d for d in dirs if d != "empty"] + [""])
            ext = ".gz" if rng.random() < 0.15 else ".bin"
            new = f"{parent}/{self._new_name(ext)}".lstrip("/")
            self._put(new, self._gzip(1) if ext == ".gz" else rng.randbytes(log_uniform(rng, 1, 200 * 1024)))
        elif kind == "delete-file":
            with self.lock:
                del self.current[rel]
            os.unlink(self.root / rel)
        elif kind == "new-folder":
            name = self._new_name("")
            parent = rng.choice(dirs + [""])
            rel_dir = f"{parent}/{name}".lstrip("/")
            tmp = self.staging / name
            tmp.mkdir()
            os.chmod(tmp, 0o755)
            content = {}
            for _ in range(rng.randint(0, 4)):
                fname = self._new_name()
                data = rng.randbytes(log_uniform(rng, 1, 100 * 1024))
                content[f"{rel_dir}/{fname}"] = data
                (tmp / fname).write_bytes(data)
                os.chmod(tmp / fname, 0o644)
            with self.lock:
                for r, d in content.items():
                    self._record(r, d)
                self.dirs.add(rel_dir)
            os.rename(tmp, self.root / rel_dir)
        else:  # delete-folder: one made here, or a leaf of the first tree
            leaves = [d for d in dirs if not any(o.startswith(d + "/") for o in dirs)]
            if not leaves:
                return
            victim = rng.choice(leaves)
            gone = self.staging / f"gone{self.counter}"
            self.counter += 1
            with self.lock:
                for r in [r for r in self.current if r.startswith(victim + "/")]:
                    del self.current[r]
                self.dirs.discard(victim)
            os.rename(self.root / victim, gone)
            shutil.rmtree(gone)
        stats.fault(f"remote {kind}")


# ---------------------------------------------------------------- relay

class Plan:
    def __init__(self, kind="clean", direction=None, offset=None, stall=0.0, rate=None, delay=None):
        self.kind, self.direction, self.offset = kind, direction, offset
        self.stall, self.rate, self.delay = stall, rate, delay


class Link:
    """One relayed connection: client and server sockets, the plan, and the
    state both pump threads share."""

    def __init__(self, client, server, plan):
        self.client, self.server, self.plan = client, server, plan
        self.released = threading.Event()  # the faults stopped: no stall, rate or delay
        self.stalled_until = 0.0
        self.done = False


class FaultRelay:
    def __init__(self, target_port: int, rng: random.Random, stats: Stats):
        self.target_port = target_port
        self.rng = rng
        self.stats = stats
        self.lock = threading.Lock()
        self.faults = False
        self.long_link = False
        self.links = set()
        self.accepted = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def plan(self) -> Plan:
        rng = self.rng
        if not self.faults:
            return Plan()
        kind = rng.choices(["clean", "cut", "reset", "stall", "slow", "refuse"],
                           [30, 16, 16, 14, 12, 12])[0]
        direction = rng.choice(["up", "down"])
        # Requests are small, replies large: offsets over what each carries.
        offset = log_uniform(rng, 1, (16 if direction == "up" else 256) * 1024 * rng.choice([1, 1, 16]))
        p = Plan(kind, direction, offset)
        if kind == "stall":
            p.stall = rng.uniform(65, 90) if rng.random() < 0.3 else rng.uniform(2, 15)
        if kind == "slow":
            p.rate = log_uniform(rng, 16 * 1024, 512 * 1024)
        if self.long_link and rng.random() < 0.6:
            p.delay = (rng.choice(["up", "down"]), rng.uniform(0.2, 1.5))
        return p

    def set_faults(self, on: bool):
        with self.lock:
            self.faults = on
            links = list(self.links)
        if not on:
            for link in links:
                link.released.set()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                plan = self.plan()
                self.accepted += 1
            if plan.kind == "refuse":
                self.stats.fault("refused")
                self._reset(client)
                continue
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), 5)
            except OSError:
                self._reset(client)  # sshd is restarting
                continue
            link = Link(client, server, plan)
            if plan.kind == "slow":
                self.stats.fault("slow link")
            if plan.delay:
                self.stats.fault(f"long link ({plan.delay[0]})")
            with self.lock:
                self.links.add(link)
                if not self.faults:
                    link.released.set()
            threads = [threading.Thread(target=self._pump, args=(link, "up", client, server), daemon=True),
                       threading.Thread(target=self._pump, args=(link, "down", server, client), daemon=True)]
            for t in threads:
                t.start()
            threading.Thread(target=self._finish, args=(link, threads), daemon=True).start()

    @staticmethod
    def _reset(sock):
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        sock.close()

    def _finish(self, link, threads):
        for t in threads:
            t.join()
        for s in (link.client, link.server):
            s.close()
        with self.lock:
            self.links.discard(link)

    def _end(self, link, how):
        """Cut (FIN) or reset (RST) both sides."""
        link.done = True
        for s in (link.client, link.server):
            if how == "reset":
                try:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _wait_stall(self, link):
        while not link.released.is_set():
            left = link.stalled_until - time.monotonic()
            if left <= 0:
                return
            link.released.wait(min(left, 1))

    def _pump(self, link, direction, src, dst):
        plan = link.plan
        armed = plan.kind in ("cut", "reset", "stall") and plan.direction == direction
        delay = plan.delay[1] if plan.delay and plan.delay[0] == direction else 0
        queue = collections.deque()
        cond = threading.Condition()
        sender = None
        if delay:
            sender = threading.Thread(target=self._delayed_send, args=(link, dst, queue, cond, delay),
                                      daemon=True)
            sender.start()
        sent = 0
        try:
            while not link.done:
                chunk = src.recv(65536)
                if not chunk:
                    break
                armed = armed and not link.released.is_set()
                if armed and sent + len(chunk) >= plan.offset:
                    head, chunk = chunk[:plan.offset - sent], chunk[plan.offset - sent:]
                    self._send(link, dst, head, queue, cond, delay)
                    sent += len(head)
                    armed = False
                    if plan.kind == "stall":
                        if not link.released.is_set():
                            self.stats.fault("stall > 60 s" if plan.stall > 60 else "stall")
                            link.stalled_until = time.monotonic() + plan.stall
                    else:
                        self.stats.fault(f"{plan.kind} ({direction})")
                        self._end(link, plan.kind)
                        break
                self._wait_stall(link)
                self._send(link, dst, chunk, queue, cond, delay)
                sent += len(chunk)
        except OSError:
            pass
        if sender:
            with cond:
                queue.append(None)
                cond.notify()
            sender.join()
        elif not link.done:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def _send(self, link, dst, data, queue, cond, delay):
        if not data:
            return
        if delay:
            with cond:
                queue.append((time.monotonic() + delay, data))
                cond.notify()
            return
        rate = link.plan.rate
        if not rate:
            dst.sendall(data)
            return
        for i in range(0, len(data), 4096):
            if link.released.is_set():
                dst.sendall(data[i:])
                return
            dst.sendall(data[i:i + 4096])
            time.sleep(4096 / rate)

    def _delayed_send(self, link, dst, queue, cond, delay):
        try:
            while True:
                with cond:
                    while not queue:
                        cond.wait()
                    item = queue.popleft()
                if item is None:
                    break
                due, data = item
                while not link.released.is_set() and time.monotonic() < due:
                    link.released.wait(min(0.05, max(0.0, due - time.monotonic())))
                self._wait_stall(link)
                dst.sendall(data)
            if not link.done:
                dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


# ---------------------------------------------------------------- servers and program

class Sshd:
    """A private sshd that can be restarted on its port."""

    def __init__(self, d: Path, key: HostKey, subsystem="internal-sftp"):
        self.port = free_port()
        self.config = sshd_config(d, key, self.port, subsystem, "INFO", MaxStartups="1000",
                                  PerSourceMaxStartups="none", LoginGraceTime="120",
                                  MaxSessions="10")
        self.log_path = d / "sshd.log"
        self.proc = None
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        subprocess.run(["/usr/sbin/sshd", "-t", "-f", str(self.config)], check=True)
        self.start()

    def _listening(self) -> int:
        if not self.log_path.exists():
            return 0
        return self.log_path.read_bytes().count(f"Server listening on 127.0.0.1 port {self.port}".encode())

    def start(self):
        before = self._listening()
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(self.config)],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 20
        while self._listening() <= before:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError(f"sshd did not start on port {self.port}")
            time.sleep(0.05)

    def children(self) -> list:
        out = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == self.proc.pid:
                            out.append(int(pid))
                except (OSError, IndexError, ValueError):
                    pass
        return out

    def stop(self, sessions=True):
        kids = self.children() if sessions else []
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for pid in kids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def sample(pid: int):
    """(fds, VmRSS KiB, threads) of pid, None once it is gone."""
    try:
        return soak_hostile.sample(pid)
    except OSError:
        return None


class Program:
    """The program under test, restarted after each SIGKILL; every
    process's console stream is checked when it ends. Every process it
    started is ended by stop(), and dies with the soak if the soak itself
    is killed (setpriv's parent-death signal)."""

    def __init__(self, command, workdir: Path, stats: Stats):
        if shutil.which("setpriv"):
            command = ["setpriv", "--pdeathsig", "KILL", "--", *command]
        self.command, self.workdir, self.stats = command, workdir, stats
        self.lock = threading.Lock()
        self.proc = None
        self.started = []
        self.raw = bytearray()
        self.starts = 0
        self.killing = False
        self.reader = None
        self.stderr = open(workdir.parent / "program-stderr.log", "ab")

    def start(self):
        with self.lock:
            self.raw = bytearray()
            self.proc = subprocess.Popen(self.command, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=self.stderr)
            self.started.append(self.proc)
            self.starts += 1
            self.killing = False
            self.reader = threading.Thread(target=self._pump, args=(self.proc, self.raw), daemon=True)
            self.reader.start()

    @staticmethod
    def _pump(proc, raw):
        fd = proc.stdout.fileno()
        while chunk := os.read(fd, 65536):
            raw += chunk

    def check_ended(self):
        """A process that ended without being killed is a violation."""
        with self.lock:
            if self.proc and not self.killing and self.proc.poll() is not None:
                self.stats.violation(f"the program ended by itself (exit {self.proc.returncode})")
                self.killing = True
                return True
        return False

    def kill(self):
        with self.lock:
            self.killing = True
            proc, reader, raw = self.proc, self.reader, self.raw
        proc.kill()
        proc.wait()
        reader.join(10)
        self.check_console(bytes(raw), killed=True)

    def stop(self):
        with self.lock:
            self.killing = True
            proc, reader, raw = self.proc, self.reader, self.raw
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        reader.join(10)
        self.check_console(bytes(raw), killed=True)
        self.end_all()
        self.stderr.close()

    def end_all(self):
        """Ends whatever this soak started that still runs."""
        with self.lock:
            procs = list(self.started)
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                self.stats.violation(f"process {proc.pid} did not end on SIGKILL")

    def check_console(self, raw: bytes, killed: bool):
        if killed and b"\n" in raw:
            raw = raw[:raw.rfind(b"\n") + 1]  # a kill may fall between a line's parts
        names = {n for n, _, _ in TASKS} | {CONTROL}
        bad = []
        try:
            status_prints(raw)
        except AssertionError as e:
            bad.append(str(e))
        for fault in framing_faults(raw):
            at = re.search(r"at (\d+)", fault)
            if at:
                fault += f": {raw[max(0, int(at.group(1)) - 160):int(at.group(1)) + 60]!r}"
            bad.append(fault)
        for line in logical_lines(raw):
            m = START_RE.fullmatch(line)
            if m and m.group(1) in names:
                continue
            if CONTROL_CHARS.search(line) or not any(r.fullmatch(line) for r in LINE_RES):
                bad.append(f"line {line!r}")
                continue
            if line.startswith("[Error]"):
                text = re.sub(r"\d+", "N", line)
                with self.stats.lock:
                    self.stats.errors[text] += 1
        for b in bad[:10]:
            self.stats.violation(f"console: {b}")


# ---------------------------------------------------------------- checker

class Checker:
    """Scans the local trees; hashes every file whose size the remote file
    had, each time the file changes."""

    def __init__(self, remote: Remote, roots: dict, unpack: dict, stats: Stats):
        self.remote, self.roots, self.unpack, self.stats = remote, roots, unpack, stats
        self.seen = {}        # (task, rel) -> stat identity of the last file checked
        self.hashes = {}      # (task, rel) -> (identity, sha of content)
        self.gz_since = {}    # (task, rel) -> (identity, first seen) of a full-size .gz
        self.converged = {}   # task -> time
        self.lacking = {}     # task -> what its tree lacked at the last scan
        self.phase_start = time.monotonic()
        self.tampered = {}

    @staticmethod
    def ident(st):
        return (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)

    def expected(self, task, rel):
        """(versions by size, kind) the local file at rel is held to."""
        r = self.remote
        if self.unpack[task] and rel not in r.versions:
            for gz in (rel + ".gz", rel + ".GZ"):
                if gz in r.outputs:
                    return r.outputs[gz], "unpacked"
        return r.versions.get(rel), "file"

    def read_stable(self, path: Path):
        """Content and identity, or None while the file is changing."""
        try:
            st = os.stat(path)
            with open(path, "rb") as f:
                data = f.read()
            if self.ident(os.stat(path)) != self.ident(st) or len(data) != st.st_size:
                return None
            return data, self.ident(st)
        except OSError:
            return None

    def check_file(self, task, rel, path, st):
        key = (task, rel)
        with self.remote.lock:
            versions, kind = self.expected(task, rel)
            # A new remote version may give an old local file a remote size.
            ident = (self.ident(st), len(versions or ()))
            if self.seen.get(key) == ident:
                return
            want = versions.get(st.st_size) if versions else None
            longer = [v for s, v in versions.items() if s > st.st_size] if versions else []
        if want is None:
            self.seen[key] = ident
            return
        got = self.read_stable(path)
        if got is None:
            return
        data, stable = got
        if stable != ident[0]:
            return
        with self.stats.lock:
            self.stats.hashed += 1
        digest = sha(data)
        self.hashes[key] = (stable, digest)
        if data != want:
            # Looked at twice, a moment apart, to rule out a write caught
            # half-way; a cut copy or a local truncation of a longer
            # version that lands on an old size is no fault of the program.
            time.sleep(0.2)
            again = self.read_stable(path)
            if again is None or again[1] != stable or again[0] != data:
                return
            if any(v[:len(data)] == data for v in longer):
                with self.stats.lock:
                    self.stats.excused += 1
            else:
                first = next((i for i in range(len(data)) if data[i] != want[i]), None)
                self.stats.violation(f"{task}: {rel} has the remote size {st.st_size} with other "
                                     f"content ({kind}, first difference at byte {first})"
                                     f"{self.tamper_note(task, rel)}")
        self.seen[key] = ident

    def scan(self):
        now = time.monotonic()
        with self.remote.lock:
            current = {r: (len(d), self.remote.digests[r]) for r, d in self.remote.current.items()}
            dirs = set(self.remote.dirs)
            outputs = {g for g in self.remote.outputs if g in current}
        for task, root in self.roots.items():
            files = {}
            local_dirs = set()
            for dirpath, dirnames, filenames in os.walk(root):
                base = Path(dirpath)
                for d in dirnames:
                    local_dirs.add(str((base / d).relative_to(root)))
                for f in filenames:
                    p = base / f
                    try:
                        st = os.lstat(p)
                    except OSError:
                        continue
                    rel = str(p.relative_to(root))
                    files[rel] = (p, st)
                    self.check_file(task, rel, p, st)
            self.check_gz(task, files, current, now)
            if task not in self.converged:
                self.lacking[task] = self.tree_converged(task, files, local_dirs, current, dirs, outputs)
                if self.lacking[task] is None:
                    self.converged[task] = now
        return

    def check_gz(self, task, files, current, now):
        if not self.unpack[task]:
            return
        for rel, (p, st) in files.items():
            if not is_gz(rel) or rel not in self.remote.outputs or rel not in current:
                continue
            key = (task, rel)
            if st.st_size != current[rel][0] or rel[:-3] not in files:
                self.gz_since.pop(key, None)
                continue
            ident = self.ident(st)
            seen = self.gz_since.get(key)
            if not seen or seen[0] != ident:
                self.gz_since[key] = (ident, now)
            elif now - seen[1] > 90 and seen[1] > 0:
                self.stats.violation(f"{task}: full-size {rel} beside its unpacked output for over 90 s"
                                     f"{self.tamper_note(task, rel)}")
                self.gz_since[key] = (ident, -1.0)

    def tamper_note(self, task, rel) -> str:
        kind = self.tampered.get((task, rel))
        return f" (tampered with earlier: {kind})" if kind else ""

    def content_of(self, task, rel, st):
        h = self.hashes.get((task, rel))
        return h[1] if h and h[0] == self.ident(st) else None

    def tree_converged(self, task, files, local_dirs, current, dirs, outputs):
        """None when the local tree holds the remote one, else what is missing."""
        if not dirs <= local_dirs:
            return f"folder {sorted(dirs - local_dirs)[0]} missing"
        for rel, (size, (digest, out_digest)) in current.items():
            if self.unpack[task] and rel in outputs:
                out_rel = rel[:-3]
                if out_rel not in files:
                    return f"{out_rel} missing"
                if self.content_of(task, out_rel, files[out_rel][1]) != out_digest:
                    return f"{out_rel} not the unpacked {rel}"
                if rel in files and files[rel][1].st_size == size:
                    return f"{rel} fetched, not unpacked"
                continue
            if rel not in files:
                return f"{rel} missing"
            if files[rel][1].st_size != size:
                return f"{rel} has {files[rel][1].st_size} of {size} bytes"
            if self.content_of(task, rel, files[rel][1]) != digest:
                return f"{rel} not the remote content"
        return None

    def wait_converged(self, limit, stop_check):
        self.converged = {}
        self.lacking = {}
        self.phase_start = time.monotonic()
        deadline = self.phase_start + limit
        while time.monotonic() < deadline:
            self.scan()
            if stop_check():
                break
            if len(self.converged) == len(self.roots):
                break
            time.sleep(0.3)
        return {t: self.converged[t] - self.phase_start for t in self.converged}


# ---------------------------------------------------------------- main

def win(path: Path) -> str:
    return "Z:" + str(path).replace("/", "\\")


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--minutes", type=float, default=30, help="length of the fault phase")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--smoke", action="store_true",
                   help="the test run's form: 2.5 minutes of faults on a smaller tree, "
                   "45 s to converge")
    p.add_argument("--files", type=int, default=300)
    p.add_argument("--big", type=int, default=4, help="files of a few MiB")
    p.add_argument("--converge-limit", type=float, default=90,
                   help="seconds every task has to converge once the faults stop")
    p.add_argument("--bin", default=os.environ.get("PELMO_BIN", REPO / "build" / "pelmo"))
    p.add_argument("--keep", action="store_true", help="keep the working tree (printed)")
    args = p.parse_args()
    if args.smoke:
        args.minutes, args.files, args.big, args.converge_limit = 2.5, 200, 2, 45
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    emulator = os.environ.get("PELMO_EMULATOR", "").split()
    binary = Path(args.bin).resolve()
    if os.geteuid() != 0:
        sys.exit("soak: needs root (a private sshd with password logins, a tmpfs)")
    if not binary.is_file():
        sys.exit(f"soak: {binary} not built")
    print(f"soak_faults: seed {seed}, {args.minutes:g} minutes of faults, {binary}"
          f"{' under ' + ' '.join(emulator) if emulator else ''}", flush=True)
    ensure_openssh_user()
    # A soak ended from outside still runs its clean-up below.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: sys.exit(128 + number))
    stats = Stats()
    rng_tree, rng_relay, rng_events = (random.Random(f"{seed}-{k}") for k in ("tree", "relay", "events"))

    top = Path(tempfile.mkdtemp(prefix="pelmo-soak-faults-"))
    base = Path(tempfile.mkdtemp(prefix="pelmo-soak-faults-remote-", dir="/tmp"))
    os.chmod(base, 0o755)
    mnt = top / "tmpfs"
    mnt.mkdir()
    sshd = control_sshd = relay = prog = None
    mounted = False
    result = {}
    try:
        remote = Remote(base, rng_tree, args.files, args.big)
        need = remote.total()
        # Room for every task's tree as it grows, and no more: the fills
        # below take what is left.
        size_mib = int(len(TASKS) * need * 2 / MiB) + 64
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_mib}m,mode=0755", "tmpfs", str(mnt)],
                       check=True)
        mounted = True
        key = HostKey(top / "host_key")
        sshd = Sshd(top / "sshd", key)
        # The control task's runs are counted by its server's session ends.
        control_log = base / "control-sftp.log"
        control_log.touch()
        os.chmod(control_log, 0o666)
        control_sshd = Sshd(top / "sshd-control", key,
                            subsystem=f"/usr/lib/openssh/sftp-server -e -l INFO 2>>{control_log}")
        relay = FaultRelay(sshd.port, rng_relay, stats)
        work = top / "work"
        work.mkdir()
        (work / "known_hosts").write_text(key.known_hosts_line(relay.port) +
                                          key.known_hosts_line(control_sshd.port))
        path = win if emulator else str
        roots, unpack, lines = {}, {}, []
        for name, interval, ungzip in TASKS:
            roots[name] = mnt / name
            unpack[name] = ungzip
            lines.append(task_line(name, f"127.0.0.1:{relay.port}", OPENSSH_USER, OPENSSH_PASSWORD,
                                   remote.root, path(roots[name]), interval, str(ungzip).lower()))
        roots[CONTROL] = top / "control"
        unpack[CONTROL] = False
        lines.append(task_line(CONTROL, f"127.0.0.1:{control_sshd.port}", OPENSSH_USER,
                               OPENSSH_PASSWORD, remote.root, path(roots[CONTROL]), "0"))
        (work / "tasks.txt").write_text("".join(lines))
        print(f"tree: {len(remote.current)} files, {len(remote.dirs)} folders, "
              f"{remote.total() / MiB:.1f} MiB with unpacked output; tmpfs {size_mib} MiB", flush=True)

        prog = Program([*emulator, str(binary)], work, stats)
        checker = Checker(remote, roots, unpack, stats)
        checker.tampered = tampered = {}  # (task, rel) -> the last tampering
        prog.start()
        first_limit = (240 if emulator else 120) / (2 if args.smoke else 1)
        times = checker.wait_converged(first_limit, prog.check_ended)
        if len(times) < len(roots):
            stats.violation(f"no first full copy within {first_limit} s: " + "; ".join(
                f"{t}: {checker.lacking.get(t)}" for t in roots if t not in times))
            raise Abort
        result["first copy"] = max(times.values())
        print(f"first copy of every tree in {result['first copy']:.1f} s", flush=True)

        def resources(seconds):
            out = []
            for _ in range(int(seconds)):
                s = sample(prog.proc.pid)
                if s:
                    out.append(s)
                time.sleep(1)
            return out
        first = resources(10)

        control_runs = []
        control_seen = [0]

        def control_tick():
            try:
                n = control_log.read_bytes().count(SESSION_CLOSED)
            except OSError:
                return
            if n > control_seen[0]:
                control_runs.append(time.monotonic())
                control_seen[0] = n

        # Faults. Kills stop once 60% of the phase has gone, so the last
        # process has lived through faults when its resources are compared.
        relay.set_faults(True)
        started = time.monotonic()
        end = started + args.minutes * 60
        kill_end = started + args.minutes * 60 * 0.6
        long_link = (started + args.minutes * 60 * 0.35, started + args.minutes * 60 * 0.65)
        due = {"sshd": started + rng_events.uniform(10, 30), "kill": started + rng_events.uniform(10, 30),
               "fill": started + rng_events.uniform(5, 20), "tamper": started + 2, "remote": started + 1}
        fill_path = mnt / "fill"
        last_report = started
        control_runs.append(started)
        while time.monotonic() < end:
            now = time.monotonic()
            relay.long_link = long_link[0] <= now < long_link[1]
            control_tick()
            prog.check_ended() and prog.start()
            if now >= due["remote"]:
                remote.change(stats)
                due["remote"] = now + rng_events.uniform(0.5, 3)
            if now >= due["tamper"]:
                tamper(rng_events, roots, tampered, stats, prog.proc.pid)
                due["tamper"] = now + rng_events.uniform(0.5, 3)
            if now >= due["sshd"]:
                sessions = rng_events.random() < 0.5
                sshd.stop(sessions)
                stats.fault("sshd restart" + (" with its sessions" if sessions else ""))
                time.sleep(rng_events.uniform(0.2, 4))
                sshd.start()
                due["sshd"] = time.monotonic() + rng_events.uniform(15, 45)
            if now >= due["kill"] and now < kill_end:
                prog.kill()
                stats.fault("SIGKILL of the program")
                time.sleep(rng_events.uniform(0.2, 3))
                prog.start()
                due["kill"] = time.monotonic() + rng_events.uniform(15, 45)
            if now >= due["fill"]:
                fill(fill_path, rng_events, stats)
                due["fill"] = now + rng_events.uniform(5, 15)
                due["unfill"] = now + rng_events.uniform(2, 10)
            if due.get("unfill") and now >= due["unfill"]:
                fill_path.unlink(missing_ok=True)
                due["fill"] = now + rng_events.uniform(10, 40)
                due["unfill"] = None
            checker.scan()
            if now - last_report > 60:
                last_report = now
                s = sample(prog.proc.pid)
                print(f"  {(now - started) / 60:5.1f} min: {sum(stats.faults.values())} faults, "
                      f"{stats.hashed} files hashed, {len(stats.violations)} violations, "
                      f"fds/KiB/threads {s}, control runs {len(control_runs) - 1}", flush=True)
            time.sleep(0.2)

        # The faults stop; what pelmo cannot mend by design is mended here:
        # folders put where files go, read-only files.
        relay.set_faults(False)
        relay.long_link = False
        fill_path.unlink(missing_ok=True)
        for task, rel in tampered:
            target = roots[task] / rel
            if target.is_dir() and not target.is_symlink():
                shutil.rmtree(target, ignore_errors=True)
            elif target.exists():
                os.chmod(target, 0o644)
        print(f"faults stopped after {args.minutes:g} min; waiting for every tree", flush=True)
        times = checker.wait_converged(args.converge_limit,
                                       lambda: control_tick() or (prog.check_ended() and False))
        result["converged"] = times
        for t in roots:
            if t not in times:
                stats.violation(f"{t} did not converge within {args.converge_limit:g} s: "
                                f"{checker.lacking.get(t)}")
        checker.scan()
        control_tick()
        control_runs.append(time.monotonic())
        last = resources(10)
        prog.check_ended()
        gaps = [b - a for a, b in zip(control_runs, control_runs[1:])]
        result["control"] = (len(control_runs) - 2, max(gaps) if gaps else 0)
        if result["control"][1] > 60:
            stats.violation(f"the control task went {result['control'][1]:.0f} s without a run")
        med = lambda rows, i: sorted(r[i] for r in rows)[len(rows) // 2] if rows else 0
        result["res"] = [(med(first, i), med(last, i)) for i in range(3)]
        (fd0, fd1), (rss0, rss1), _ = result["res"]
        if fd1 > fd0 + 8:
            stats.violation(f"open descriptors grew from {fd0} to {fd1}")
        if rss1 > rss0 + max(8 * 1024, rss0 // 4):
            stats.violation(f"resident memory grew from {rss0} to {rss1} KiB")
    except Abort:
        pass
    finally:
        if prog and prog.proc:
            try:
                prog.stop()
            finally:
                prog.end_all()
        if relay:
            relay.set_faults(False)
            relay.listener.close()
        for s in (sshd, control_sshd):
            if s:
                s.stop()
        if args.keep:
            print(f"kept: {top} (the local folders still mounted) {base}")
        else:
            if mounted:
                subprocess.run(["umount", "-l", str(mnt)])
            shutil.rmtree(base, ignore_errors=True)
            shutil.rmtree(top, ignore_errors=True)

    print(f"\nsummary (seed {seed}, {args.minutes:g} minutes of faults, program started "
          f"{prog.starts if prog else 0} times, {relay.accepted if relay else 0} relayed connections)")
    print("faults fired:")
    for k, n in sorted(stats.faults.items()):
        print(f"  {k:34}{n:8d}")
    print(f"files hashed: {stats.hashed}; wrong files: "
          f"{sum(1 for v in stats.violations if 'other content' in v)}; "
          f"cut or truncated copies landing on an old size (no fault): {stats.excused}")
    if "converged" in result:
        print("convergence after the faults stopped (s): " +
              ", ".join(f"{t} {result['converged'].get(t, float('nan')):.1f}" for t in
                        [n for n, _, _ in TASKS] + [CONTROL]))
    if "control" in result:
        print(f"control task: {result['control'][0]} runs, longest gap {result['control'][1]:.1f} s")
    if "res" in result:
        for name, (a, b) in zip(("open fds", "VmRSS (KiB)", "threads"), result["res"]):
            print(f"  {name:16} first {a:8d}   last {b:8d}")
    if stats.errors:
        print("error lines (digits as N):")
        for text, n in stats.errors.most_common(12):
            print(f"  {n:6d}  {text[:150]}")
    if stats.violations:
        print(f"FAILED: {len(stats.violations)} violations (seed {seed}):")
        for v in stats.violations[:40]:
            print(f"  {v}")
        sys.exit(1)
    print(f"no violations (seed {seed})")


def fill(path: Path, rng, stats):
    """Fills the file system, leaving a random few KiB at most."""
    try:
        with open(path, "wb") as f:
            chunk = bytes(MiB)
            while True:
                f.write(chunk)
    except OSError:
        pass
    try:
        left = rng.choice([0, 0, 4096, 65536])
        if left:
            os.truncate(path, max(0, path.stat().st_size - left))
    except OSError:
        pass
    stats.fault("disk full")


def open_files(pid: int) -> set:
    out = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                out.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
    except OSError:
        pass
    return out


def tamper(rng, roots, tampered, stats, pid):
    """Deletes, truncates, makes read-only or replaces by a folder one local
    file of a task behind the relay. Never one the program has open: a
    file cut short under a writer that goes on gets a hole, which is
    the tamperer's doing."""
    task = rng.choice([n for n, _, _ in TASKS])
    root = roots[task]
    files = []
    for dirpath, _, filenames in os.walk(root):
        files += [Path(dirpath) / f for f in filenames]
    busy = open_files(pid)
    files = sorted(f for f in files if str(f) not in busy)
    if not files:
        return
    target = rng.choice(files)
    kind = rng.choice(["delete", "truncate", "read-only", "folder"])
    try:
        size = target.stat().st_size
        if kind == "delete":
            target.unlink()
        elif kind == "truncate":
            if not size:
                return
            os.truncate(target, rng.randrange(size))
        elif kind == "read-only":
            if size:
                os.truncate(target, rng.randrange(size))
            os.chmod(target, 0o444)
        else:
            target.unlink()
            target.mkdir()
            if rng.random() < 0.5:
                (target / "inside").write_bytes(b"x")
        tampered[(task, str(target.relative_to(root)))] = kind
        stats.fault(f"local {kind}")
    except OSError:
        pass


if __name__ == "__main__":
    main()
