"""A logged-in server that abuses its key exchanges (tests/sshserver.py
--kex-flood, --rekey-flood): a flood of messages while its re-key reply is
withheld, unknown messages held back during an exchange, and re-keys back
to back with a large DH group. The connection ends (the walk reports no
errors, so the run ends with the file cut short) with bounded memory and
CPU, or the run completes with every message answered right.

Figures (peak RSS, CPU) are printed with pytest -s."""

import os
from pathlib import Path

from harness import noise, task_line

MiB = 1024 * 1024


def peak_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def serve_file(tmp_path, size, seed):
    remote = tmp_path / "remote"
    (remote / "data").mkdir(parents=True)
    content = noise(size, seed)
    (remote / "data" / "big.bin").write_bytes(content)
    return remote, content


def test_flood_during_rekey_ends_connection_with_memory_bounded(start_peer, start_pelmo,
                                                                 tmp_path):
    # 100,000 one-byte messages: 100 KB of payload, far under any byte
    # bound, but each held message costs far more than its byte.
    remote, content = serve_file(tmp_path, 16 * MiB, 31)
    peer = start_peer(root=remote, rekey_bytes=MiB, kex_flood=100_000, unknown_in_kex=1)
    prog = start_pelmo(task_line("flood", peer.address, remote="/data", local=tmp_path / "local"))
    prog.wait_for("the run's end", lambda p: p.completions() or p.errors(), 60)
    assert not prog.errors()
    [flood] = peer.events("flood_sent")
    [closed] = peer.wait_event("closed")
    assert closed["t"] - flood["t"] < 10
    got = tmp_path / "local" / "big.bin"
    assert not got.exists() or len(got.read_bytes()) < len(content)
    kib = peak_rss_kib(prog.proc.pid)
    print(f"\nflood of 100,000 messages during a re-key: peak RSS {kib} KiB")
    assert kib < 16 * 1024
    assert prog.proc.poll() is None


def test_unimplemented_names_messages_held_during_exchange(start_peer, start_pelmo, tmp_path):
    # In every re-key, three messages of an unknown type before the reply:
    # the first is answered at once, the others once the exchange is through,
    # each with its own sequence number.
    remote, content = serve_file(tmp_path, 8 * MiB, 32)
    peer = start_peer(root=remote, rekey_bytes=MiB, kex_flood=0, unknown_in_kex=3)
    prog = start_pelmo(task_line("unknown", peer.address, remote="/data", local=tmp_path / "local"))
    prog.wait_for("the run's end", lambda p: p.completions() or p.errors(), 120)
    assert not prog.errors()
    assert (tmp_path / "local" / "big.bin").read_bytes() == content
    sent = [seq for e in peer.events("flood_sent") for seq in e["unknown"]]
    assert len(sent) >= 6, "fewer re-keys than expected"
    peer.wait_event("unimplemented", count=len(sent))
    named = sorted(e["seq"] for e in peer.events("unimplemented"))
    assert named == sorted(sent)


def test_back_to_back_rekeys_end_the_connection(start_peer, start_pelmo, tmp_path):
    # group18 with the exponent 8200: each exchange costs us a 8192-bit
    # computation and the server next to nothing. The server answers no SFTP
    # request, so no data earns further exchanges.
    peer = start_peer(mode="stall-sftp", kex="diffie-hellman-group18-sha512", tiny_dh=1,
                      rekey_flood=1)
    prog = start_pelmo(task_line("rekeys", peer.address, remote="/data", local=tmp_path / "local"))
    [connect] = peer.wait_event("connect")
    [closed] = peer.wait_event("closed", timeout=60)
    took = closed["t"] - connect["t"]
    exchanges = len(peer.events("kex_done"))
    print(f"\ngroup18 re-key flood: ended after {took:.1f} s and {exchanges} exchanges, "
          f"pelmo CPU {cpu_seconds(prog.proc.pid):.2f} s")
    assert took < 30
    # The first exchange and the group18 re-keys the burst (kRekeyBurst,
    # 250 ms of CPU at some 30 ms each) pays for, and a few more earned
    # while they ran.
    assert 2 <= exchanges <= 14
    assert peer.events("sftp_init"), "the first exchange is not counted"
    assert prog.proc.poll() is None
