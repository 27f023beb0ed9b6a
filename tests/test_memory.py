"""What one connection may make pelmo hold: a server whose own receive window
is tiny, which made unread channel data pile up, and a table of other hostile
servers, each held to the same per-connection memory figure.

Figures (peak RSS) are printed with pytest -s."""

import hashlib
import os
import random
import time
from pathlib import Path

import pytest

from harness import task_line

MiB = 1024 * 1024
# Every buffer a server can fill, together, but for directory listings
# (limits::kConnectionBuffers in common/limits.h), and what the program holds
# before it connects anywhere (its code, libraries and threads, about 5 MiB),
# with room to spare.
CONNECTION_BUFFERS_MIB = 20
BASE_RSS_MIB = 8
MEMORY_LIMIT_KIB = (CONNECTION_BUFFERS_MIB + BASE_RSS_MIB) * 1024


def peak_rss_kib(pid: int) -> int:
    """VmHWM of a live process, in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")


def write_pattern(path: Path, size: int, seed: int):
    """Noise of a prime period: a block out of place, or one served twice,
    changes the hash, whatever the block size."""
    period = 1048573
    block = random.Random(seed).randbytes(period)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, period)
            f.write(block[:n])
            left -= n


def sha256_of(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()


def test_tiny_server_window_copy_exact_with_memory_bounded(start_peer, start_pelmo, tmp_path):
    # The server lets us send 512 bytes at a time, so nearly every request
    # write waits for its window while reply data comes in unread.
    size = 256 * MiB + 12345
    remote = tmp_path / "remote"
    (remote / "data").mkdir(parents=True)
    big = remote / "data" / "big.bin"
    got = tmp_path / "local" / "big.bin"
    try:
        write_pattern(big, size, 20)
        peer = start_peer(root=remote, window=512)
        prog = start_pelmo(task_line("tiny", peer.address, remote="/data", local=tmp_path / "local"))
        prog.wait_done(timeout=600)
        kib = peak_rss_kib(prog.proc.pid)
        print(f"\n256 MiB through a 512-byte server window: peak RSS {kib} KiB ({kib / 1024:.1f} MiB)")
        assert not prog.errors()
        assert got.stat().st_size == size
        assert sha256_of(got) == sha256_of(big)
        assert kib < 32 * 1024
    finally:
        for p in (big, got):
            p.unlink(missing_ok=True)


# Each row: the server's misbehaviour (sshserver.py options) and what the
# copy of a 48 MiB file comes to: "exact", "cut" (the connection ended and
# the walk moved on) or "stalled" (a reply never comes; measured while
# pelmo waits for it).
HOSTILE = [
    ("tiny window", dict(window=64), "exact"),
    ("withheld read reply", dict(withhold_read=0), "stalled"),
    ("maximum-size packets", dict(ignore_before_reply=262080), "exact"),
    # One unknown message makes pelmo answer during the exchange, so that
    # what follows is held: 120 messages of 32 KiB fit the held bound.
    ("messages held during a re-key",
     dict(rekey_bytes=MiB, unknown_in_kex=1, kex_flood=120, kex_flood_size=32768), "exact"),
    ("held messages past the bound",
     dict(rekey_bytes=MiB, unknown_in_kex=1, kex_flood=200, kex_flood_size=32768), "cut"),
    ("IGNORE padding before each re-key", dict(rekey_bytes=512 * 1024, ignore_before_rekey=128 * 1024),
     "exact"),
]


@pytest.mark.parametrize("options, outcome", [row[1:] for row in HOSTILE], ids=[row[0] for row in HOSTILE])
def test_hostile_server_memory_within_connection_budget(start_peer, start_pelmo, tmp_path, options,
                                                        outcome):
    size = 48 * MiB + 777
    remote = tmp_path / "remote"
    (remote / "data").mkdir(parents=True)
    big = remote / "data" / "big.bin"
    got = tmp_path / "local" / "big.bin"
    try:
        write_pattern(big, size, 21)
        peer = start_peer(root=remote, **options)
        prog = start_pelmo(task_line("hostile", peer.address, remote="/data", local=tmp_path / "local"))
        if outcome == "stalled":
            peer.wait_event("withheld", timeout=30)
            # Every other reply comes at once; pelmo asks for nothing more.
            time.sleep(3)
            assert prog.completions() == 0
        else:
            prog.wait_done(timeout=300)
        kib = peak_rss_kib(prog.proc.pid)
        print(f"\n{options}: peak RSS {kib} KiB ({kib / 1024:.1f} MiB)")
        assert prog.proc.poll() is None
        assert not prog.errors()
        if outcome == "exact":
            assert got.stat().st_size == size
            assert sha256_of(got) == sha256_of(big)
        elif outcome == "cut":
            assert not got.exists() or got.stat().st_size < size
        assert kib < MEMORY_LIMIT_KIB
    finally:
        for p in (big, got):
            p.unlink(missing_ok=True)
