#!/usr/bin/python3
"""Soak: one task with interval 0 against a private sshd on 127.0.0.1, run
over and over by one program process. After each completed run it samples
the process's open descriptors (/proc/PID/fd) and resident memory (VmRSS),
then prints the averages of the first and the last 100 runs; both should
stay flat. Needs root (sshd with password logins for a local user).

    /usr/bin/python3 scripts/soak.py [--runs 1000] [--bin build/pelmo]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

warnings.filterwarnings("ignore")  # the cryptography module's deprecations, on import
REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

from harness import (OPENSSH_PASSWORD, OPENSSH_USER, HostKey, ensure_openssh_user,  # noqa: E402
                     noise, start_sshd, task_line)

DONE = "任务完成。".encode()
ERROR = b"[Error]"


def sample(pid: int) -> tuple:
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, rss


def mean(values) -> float:
    return sum(values) / len(values) if values else float("nan")


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--runs", type=int, default=1000)
    p.add_argument("--bin", default=os.environ.get("PELMO_BIN", REPO / "build" / "pelmo"))
    p.add_argument("--window", type=int, default=100, help="runs averaged at each end")
    p.add_argument("--timeout", type=float, default=60, help="longest wait for one run")
    args = p.parse_args()
    binary = Path(args.bin).resolve()
    if os.geteuid() != 0:
        sys.exit("soak: needs root (a private sshd with password logins)")
    if not binary.is_file():
        sys.exit(f"soak: {binary} not built")
    ensure_openssh_user()

    top = Path(tempfile.mkdtemp(prefix="pelmo-soak-"))
    remote = Path(tempfile.mkdtemp(prefix="pelmo-soak-remote-", dir="/tmp"))
    sshd = prog = None
    try:
        # A small tree: the first run copies it, every later run lists it
        # and finds nothing new.
        os.chmod(remote, 0o755)
        (remote / "sub").mkdir()
        for i, size in enumerate((0, 1000, 40000, 300000)):
            (remote / ("sub" if i % 2 else ".") / f"f{i}.bin").write_bytes(noise(size, i))
        for dirpath, dirnames, filenames in os.walk(remote):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
            for f in filenames:
                os.chmod(os.path.join(dirpath, f), 0o644)
        key = HostKey(top / "host_key")
        sshd = start_sshd(top / "sshd", key, log_level="INFO")
        work = top / "work"
        work.mkdir()
        (work / "known_hosts").write_text(key.known_hosts_line(sshd.port))
        (work / "tasks.txt").write_text(task_line("soak", sshd.address, OPENSSH_USER,
                                                  OPENSSH_PASSWORD, remote, top / "local",
                                                  interval="0"))
        prog = subprocess.Popen([str(binary)], cwd=work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        fd = prog.stdout.fileno()
        samples, errors, tail = [], 0, b""
        started = time.monotonic()
        last = started
        while len(samples) < args.runs:
            chunk = os.read(fd, 65536)
            if not chunk:
                sys.exit(f"soak: program ended (exit {prog.wait()}) after {len(samples)} runs")
            data = tail + chunk
            done = data.count(DONE)
            errors += data.count(ERROR)
            # Carry what might be the start of a marker, never a counted one.
            cut = max([0] + [data.rfind(m) + len(m) for m in (DONE, ERROR) if m in data])
            tail = data[cut:][-(len(DONE) - 1):]
            now = time.monotonic()
            if done:
                s = sample(prog.pid)
                samples += [s] * done
                last = now
                n = len(samples)
                if n % 100 < done:
                    print(f"  {n} runs, {now - started:.0f} s, fds {s[0]}, VmRSS {s[1]} KiB",
                          flush=True)
            elif now - last > args.timeout:
                sys.exit(f"soak: no run completed for {args.timeout} s")
        elapsed = time.monotonic() - started
    finally:
        if prog and prog.poll() is None:
            prog.send_signal(signal.SIGTERM)
            try:
                prog.wait(5)
            except subprocess.TimeoutExpired:
                prog.kill()
                prog.wait()
        if sshd:
            sshd.stop()
        shutil.rmtree(remote, ignore_errors=True)
        shutil.rmtree(top, ignore_errors=True)

    w = min(args.window, len(samples))
    first, final = samples[:w], samples[-w:]
    print(f"{len(samples)} runs in {elapsed:.1f} s ({1000 * elapsed / len(samples):.0f} ms/run), "
          f"error lines: {errors}")
    print(f"{'':18}{'first ' + str(w):>12}{'last ' + str(w):>12}{'max':>10}")
    print(f"{'open fds':18}{mean([s[0] for s in first]):12.2f}{mean([s[0] for s in final]):12.2f}"
          f"{max(s[0] for s in samples):10d}")
    print(f"{'VmRSS (KiB)':18}{mean([s[1] for s in first]):12.1f}"
          f"{mean([s[1] for s in final]):12.1f}{max(s[1] for s in samples):10d}")


if __name__ == "__main__":
    main()
