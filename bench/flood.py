#!/usr/bin/python3
"""What a server that makes a task loop costs: one pelmo process with
--tasks tasks at interval 0 against one test server (tests/sshserver.py)
that either re-keys back to back once a client is logged in
(diffie-hellman-group18-sha512 with a tiny exponent, a known host key, no
SFTP request answered: --case rekeys) or refuses the listing of the task's
remote folder (--case refused-top), or, to compare, serves it healthily
(--case healthy: one small file, already fetched after the first run).
Prints pelmo's CPU over --seconds as a
share of one core, and the connections, logins and key exchanges the
server saw per second.

    /usr/bin/python3 bench/flood.py --case rekeys --tasks 10 --seconds 60
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

from harness import HostKey, Peer, Pelmo, task_line  # noqa: E402


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


CASES = {
    "rekeys": dict(mode="stall-sftp", kex="diffie-hellman-group18-sha512", tiny_dh=1, rekey_flood=1),
    "refused-top": dict(mode="normal", deny=["/data"]),
    "healthy": dict(mode="normal"),
}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--case", choices=sorted(CASES), default="rekeys")
    p.add_argument("--tasks", type=int, default=1)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--binary", help="the pelmo to run (default: build/pelmo)")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="pelmo-flood-") as d:
        d = Path(d)
        work = d / "work"
        work.mkdir()
        (d / "remote" / "data").mkdir(parents=True)
        (d / "remote" / "data" / "a.txt").write_bytes(b"a\n")
        key = HostKey(d / "host_ed25519")
        options = dict(CASES[args.case])
        if args.case != "rekeys":
            options["root"] = d / "remote"
        peer = Peer(d / "peer", key, **options)
        (work / "known_hosts").write_text(key.known_hosts_line(peer.port))
        (work / "tasks.txt").write_text("".join(
            task_line(f"t{i}", peer.address, remote="/data", local=d / f"local{i}", interval="0")
            for i in range(args.tasks)))
        prog = Pelmo(work, binary=args.binary)
        try:
            t0 = time.monotonic()
            time.sleep(args.seconds)
            cpu = cpu_seconds(prog.proc.pid)
            took = time.monotonic() - t0
            alive = prog.proc.poll() is None
        finally:
            prog.stop()
            peer.stop()
        ev = peer.events()
        count = {k: sum(1 for e in ev if e["ev"] == k) for k in ("connect", "auth_ok", "kex_done")}
        print(f"case {args.case}, {args.tasks} task(s), interval 0, {took:.0f} s: "
              f"pelmo CPU {cpu:.2f} s = {cpu / took:.1%} of a core; "
              f"connections {count['connect']} ({count['connect'] / took:.2f}/s), "
              f"logins {count['auth_ok']} ({count['auth_ok'] / took:.2f}/s), "
              f"exchanges {count['kex_done']}; error lines {len(prog.errors())}, "
              f"completion lines {prog.completions()}; pelmo {'running' if alive else 'ENDED'}")


if __name__ == "__main__":
    main()
