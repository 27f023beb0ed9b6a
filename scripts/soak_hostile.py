#!/usr/bin/python3
"""Hostile soak: many tasks of one program process connect to a private sshd
through a relay that mutates what the server sends (flip, insert, delete,
duplicate, truncate) in its identification line and first key exchange,
while one healthy task mirrors from an asyncssh peer of its own
(tests/sshserver.py) beside them, all at interval 0. It checks that the
process never ends, that its descriptors and memory stay flat (first
against last connections) and that the healthy task keeps completing runs.
Needs root (sshd with password logins for a local user).

    nice -n 10 /usr/bin/python3 scripts/soak_hostile.py [--connections 5000]
        [--tasks 50] [--bin build/pelmo] [--max-minutes 60]
"""

import argparse
import os
import random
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

from harness import (OPENSSH_PASSWORD, OPENSSH_USER, HostKey, Peer,  # noqa: E402
                     ensure_openssh_user, noise, start_sshd, task_line)

MSG_NEWKEYS = 21
MUTATIONS = ("flip", "insert", "delete", "duplicate", "truncate")


def mutate(unit: bytes, kind: str, rng: random.Random) -> bytes:
    if not unit:
        return unit
    i = rng.randrange(len(unit))
    if kind == "flip":
        return unit[:i] + bytes([unit[i] ^ (1 << rng.randrange(8))]) + unit[i + 1:]
    if kind == "insert":
        return unit[:i] + rng.randbytes(rng.randint(1, 16)) + unit[i:]
    if kind == "delete":
        return unit[:i] + unit[i + rng.randint(1, 16):]
    if kind == "duplicate":
        j = rng.randint(i, len(unit))
        return unit[:j] + unit[i:j] + unit[j:] if j > i else unit + unit
    return unit[:i]  # truncate: the connection is cut after it


class MutatingRelay:
    """127.0.0.1 relay to target_port. The server's stream is cut into units
    (the identification line with any lines before it, then each plaintext
    packet up to NEWKEYS); each connection mutates one to three of them."""

    def __init__(self, target_port: int, seed: int):
        self.target_port = target_port
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.accepted = 0
        self.kinds = {k: 0 for k in MUTATIONS}
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), 5)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.accepted += 1
                plan = {}
                for _ in range(self.rng.randint(1, 3)):
                    plan[self.rng.randrange(4)] = self.rng.choice(MUTATIONS)
                for k in plan.values():
                    self.kinds[k] += 1
                seed = self.rng.getrandbits(64)
            threading.Thread(target=self._up, args=(client, server), daemon=True).start()
            threading.Thread(target=self._down, args=(server, client, plan, random.Random(seed)),
                             daemon=True).start()

    @staticmethod
    def _close(*socks):
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _up(self, client, server):
        try:
            while chunk := client.recv(65536):
                server.sendall(chunk)
        except OSError:
            pass
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _down(self, server, client, plan, rng):
        buf = bytearray()
        unit_index = 0
        plain = True
        ident = False
        try:
            while chunk := server.recv(65536):
                if not plain:
                    client.sendall(chunk)
                    continue
                buf += chunk
                units = []
                if not ident:
                    nl = buf.find(b"SSH-")
                    end = buf.find(b"\n", max(nl, 0)) if nl >= 0 else -1
                    if end < 0:
                        continue
                    units.append(bytes(buf[:end + 1]))
                    del buf[:end + 1]
                    ident = True
                while plain and len(buf) >= 6:
                    (length,) = struct.unpack(">I", buf[:4])
                    if len(buf) < 4 + length:
                        break
                    raw = bytes(buf[:4 + length])
                    del buf[:4 + length]
                    units.append(raw)
                    if raw[5] == MSG_NEWKEYS:
                        plain = False
                out = b""
                for unit in units:
                    kind = plan.get(unit_index)
                    unit_index += 1
                    if kind:
                        unit = mutate(unit, kind, rng)
                    out += unit
                    if kind == "truncate":
                        client.sendall(out)
                        self._close(client, server)
                        return
                if not plain:
                    out += bytes(buf)
                    buf.clear()
                client.sendall(out)
        except OSError:
            pass
        self._close(client, server)

    def stop(self):
        self.listener.close()


def sample(pid: int) -> tuple:
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return fds, rss, threads


def healthy_runs(peer: Peer) -> list:
    """Times at which the healthy task's connections closed after listing."""
    listed, out = set(), []
    for e in peer.events():
        if e["ev"] == "opendir":
            listed.add(e["conn"])
        elif e["ev"] == "closed" and e["conn"] in listed:
            out.append(e["t"])
    return out


def mean(values) -> float:
    return sum(values) / len(values) if values else float("nan")


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--connections", type=int, default=5000, help="mutated connections to make")
    p.add_argument("--tasks", type=int, default=50, help="mutated tasks, all at interval 0")
    p.add_argument("--bin", default=os.environ.get("PELMO_BIN", REPO / "build" / "pelmo"))
    p.add_argument("--window", type=int, default=500, help="connections compared at each end")
    p.add_argument("--max-minutes", type=float, default=60, help="stop early after this long")
    p.add_argument("--seed", type=int, default=12)
    args = p.parse_args()
    binary = Path(args.bin).resolve()
    if os.geteuid() != 0:
        sys.exit("soak: needs root (a private sshd with password logins)")
    if not binary.is_file():
        sys.exit(f"soak: {binary} not built")
    ensure_openssh_user()

    top = Path(tempfile.mkdtemp(prefix="pelmo-soak-hostile-"))
    remote = Path(tempfile.mkdtemp(prefix="pelmo-soak-remote-", dir="/tmp"))
    sshd = peer = relay = prog = None
    samples = []  # (time, relay connections, fds, rss, threads)
    try:
        os.chmod(remote, 0o755)
        (remote / "f.bin").write_bytes(noise(20000, 1))
        os.chmod(remote / "f.bin", 0o644)
        key = HostKey(top / "host_key")
        # Every mutated handshake may hold a slot until its limit runs out.
        sshd = start_sshd(top / "sshd", key, log_level="INFO", MaxStartups="1000",
                          PerSourceMaxStartups="none", LoginGraceTime="90")
        relay = MutatingRelay(sshd.port, args.seed)
        healthy_root = top / "healthy-remote"
        (healthy_root / "data").mkdir(parents=True)
        (healthy_root / "data" / "h.bin").write_bytes(noise(5000, 2))
        peer = Peer(top / "peer", HostKey(top / "peer_key"), root=healthy_root)
        work = top / "work"
        work.mkdir()
        (work / "known_hosts").write_text(key.known_hosts_line(relay.port) +
                                          peer.key.known_hosts_line(peer.port))
        lines = [task_line("healthy", peer.address, remote="/data", local=top / "healthy",
                           interval="0")]
        for i in range(args.tasks):
            lines.append(task_line(f"m{i:02d}", f"127.0.0.1:{relay.port}", OPENSSH_USER,
                                   OPENSSH_PASSWORD, remote, top / f"local{i:02d}", interval="0"))
        (work / "tasks.txt").write_text("".join(lines))
        prog = subprocess.Popen([str(binary)], cwd=work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = time.monotonic()
        wall_start = time.time()
        while relay.accepted < args.connections:
            if prog.poll() is not None:
                sys.exit(f"soak: FAILED: program ended (exit {prog.returncode}) after "
                         f"{relay.accepted} connections")
            if time.monotonic() - started > args.max_minutes * 60:
                print(f"soak: stopped after {args.max_minutes} minutes", flush=True)
                break
            s = sample(prog.pid)
            samples.append((time.monotonic(), relay.accepted, *s))
            if len(samples) % 30 == 1:
                print(f"  {time.monotonic() - started:5.0f} s: {relay.accepted} connections, "
                      f"fds {s[0]}, VmRSS {s[1]} KiB, threads {s[2]}, healthy runs "
                      f"{len(healthy_runs(peer))}", flush=True)
            time.sleep(2)
        elapsed = time.monotonic() - started
        alive = prog.poll() is None
        if alive:
            samples.append((time.monotonic(), relay.accepted, *sample(prog.pid)))
        runs = healthy_runs(peer)
    finally:
        if prog and prog.poll() is None:
            prog.send_signal(signal.SIGTERM)
            try:
                prog.wait(5)
            except subprocess.TimeoutExpired:
                prog.kill()
                prog.wait()
        if relay:
            relay.stop()
        if peer:
            peer.stop()
        if sshd:
            sshd.stop()
        shutil.rmtree(remote, ignore_errors=True)
        shutil.rmtree(top, ignore_errors=True)

    total = samples[-1][1] if samples else 0
    w = min(args.window, total // 2)
    first = [s for s in samples if 0 < s[1] <= w]  # from the first connection on
    last = [s for s in samples if s[1] >= total - w]
    gaps = [b - a for a, b in zip([wall_start] + runs, runs + [wall_start + elapsed])]
    print(f"{total} mutated connections in {elapsed:.0f} s by {args.tasks} tasks; program "
          f"{'still running' if alive else 'ENDED'}")
    print(f"mutations: {relay.kinds}")
    print(f"healthy task: {len(runs)} runs, longest gap {max(gaps):.1f} s")
    print(f"{'':18}{'first ' + str(w):>12}{'last ' + str(w):>12}{'max':>10}")
    for name, col in (("open fds", 2), ("VmRSS (KiB)", 3), ("threads", 4)):
        print(f"{name:18}{mean([s[col] for s in first]):12.1f}{mean([s[col] for s in last]):12.1f}"
              f"{max(s[col] for s in samples):10d}")
    if not alive:
        sys.exit(1)


if __name__ == "__main__":
    main()
