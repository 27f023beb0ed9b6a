"""What a server may make the program spend on key exchanges it starts.

Floods: a logged-in server (tests/sshserver.py) that re-keys right after
each exchange, padding each re-key with SSH_MSG_IGNORE, costs the program
under 10% of a core over 30 s, however expensive it makes each exchange.
Real rhythms: servers that re-key by volume (OpenSSH's RekeyLimit, asyncssh
every 256 KiB) copy as fast as OpenSSH's own sftp client does against the
same server, and one that re-keys 20 times a second whatever the data (as
Twisted Conch does) gets a 64 MiB file through byte-exact.

Figures are printed with pytest -s."""

import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

from harness import OPENSSH_PASSWORD, OPENSSH_USER, SFTP_ERROR, free_port, noise, task_line
from manyprime_rsa import make_key
from test_ssh_interop import PQ_KEX, RemoteFile, digest, exchanges, kexinit_starters

MiB = 1024 * 1024
FLOOD_WINDOW = 30  # seconds
# A connection's allowance without data: 250 ms of CPU, then 5% of the time.
MAX_SHARE = 0.10


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.fixture(scope="session")
def rsa16384(tmp_path_factory):
    path = tmp_path_factory.mktemp("rsa16384") / "key.json"
    return path, make_key(path)


FLOODS = [
    pytest.param(dict(kex="diffie-hellman-group18-sha512", tiny_dh=1, ignore_before_rekey=256 * 1024),
                 id="group18-tiny-exponent-256k-ignore"),
    pytest.param(dict(kex="curve25519-sha256", ignore_before_rekey=32 * 1024),
                 id="curve25519-32k-ignore"),
    pytest.param(dict(kex="curve25519-sha256", ignore_before_rekey=256 * 1024, rsa=True),
                 id="rsa16384-e2^64-1-256k-ignore"),
]


@pytest.mark.parametrize("flood", FLOODS)
def test_rekey_flood_costs_a_small_share_of_a_core(flood, start_peer, start_pelmo, workdir,
                                                   rsa16384, tmp_path):
    options = dict(flood)
    if options.pop("rsa", False):
        options["rsa_key"] = rsa16384[0]
    peer = start_peer(mode="stall-sftp", known=not options.get("rsa_key"), rekey_flood=1,
                      **options)
    if options.get("rsa_key"):
        (workdir / "known_hosts").write_text(f"[127.0.0.1]:{peer.port} {rsa16384[1]}\n")
    prog = start_pelmo(task_line("flood", peer.address, remote="/data", local=tmp_path / "local"))
    [connect] = peer.wait_event("connect")
    deadline = connect["t"] + FLOOD_WINDOW
    while time.time() < deadline and not peer.events("closed"):
        time.sleep(0.1)
    cpu = cpu_seconds(prog.proc.pid)
    closed = peer.events("closed")
    exchanges_done = len(peer.events("kex_done"))
    # What the operator sees: the connection ended by the program.
    prog.wait_for("the run's end", lambda p: p.completions() or p.errors(), 90)
    seen = prog.errors() or ["(completion line only)"]
    lasted = closed[0]["t"] - connect["t"] if closed else None
    print(f"\n{flood}: {exchanges_done} exchanges, connection "
          f"{'ended after %.1f s' % lasted if closed else 'still up'}, pelmo CPU {cpu:.2f} s "
          f"= {cpu / FLOOD_WINDOW:.1%} of a core over {FLOOD_WINDOW} s; operator sees {seen}")
    assert cpu < MAX_SHARE * FLOOD_WINDOW
    assert exchanges_done >= 3, "the flood never got going"
    # Either it ran its course at a small share, or the program ended it,
    # saying so where the run reports anything.
    for line in prog.errors():
        assert line.startswith(SFTP_ERROR) and "key exchanges too often" in line, line
    assert prog.proc.poll() is None


def test_rekeys_twenty_a_second_carry_a_large_file(start_peer, start_pelmo, tmp_path):
    # A new exchange 50 ms after each one ends, whatever the data; the first
    # 2 MiB trickle at 256 KiB/s, so little data comes between exchanges.
    remote = tmp_path / "remote"
    (remote / "data").mkdir(parents=True)
    content = noise(64 * MiB, 64)
    (remote / "data" / "big.bin").write_bytes(content)
    peer = start_peer(root=remote, rekey_every_ms=50, trickle=2 * MiB)
    t0 = time.monotonic()
    prog = start_pelmo(task_line("rhythm", peer.address, remote="/data", local=tmp_path / "local"))
    prog.wait_for("the run's end", lambda p: p.completions() or p.errors(), 240)
    took = time.monotonic() - t0
    done = peer.events("kex_done")
    print(f"\nre-key 50 ms after each exchange: {len(done)} exchanges in {took:.1f} s, "
          f"pelmo CPU {cpu_seconds(prog.proc.pid):.2f} s")
    assert not prog.errors()
    got = tmp_path / "local" / "big.bin"
    assert got.is_file() and digest(got.read_bytes()) == digest(content)
    assert len(peer.events("connect")) == 1
    assert len(done) >= 100, "fewer exchanges than the rhythm makes"


# The volume re-keying servers, each against OpenSSH's sftp on the same
# server: the program copies at least about as fast, on one connection (a
# dropped one would leave the file short: the run is not repeated). The
# allowance never slows an exchange; it only ends a connection.

def sftp_fetch(port: int, user: str, password: str, remote: str, local: Path, tmp_path: Path) -> float:
    askpass = tmp_path / "askpass.sh"
    askpass.write_text(f"#!/bin/sh\necho '{password}'\n")
    askpass.chmod(0o700)
    env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
    t0 = time.monotonic()
    r = subprocess.run(["sftp", "-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                        "-o", "PreferredAuthentications=password", "-P", str(port),
                        f"{user}@127.0.0.1:{remote}",
                        str(local)], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       start_new_session=True, timeout=300)
    took = time.monotonic() - t0
    assert r.returncode == 0, r.stderr
    return took


def timed_copy(start_pelmo, task, local_file: Path, content: bytes, timeout=300) -> float:
    t0 = time.monotonic()
    prog = start_pelmo(task)
    prog.wait_for("the run's end", lambda p: p.completions() or p.errors(), timeout)
    took = time.monotonic() - t0
    assert not prog.errors()
    assert digest(local_file.read_bytes()) == digest(content)
    return took, cpu_seconds(prog.proc.pid)


@pytest.fixture(scope="module")
def file_32m(openssh_user):
    f = RemoteFile(32 * MiB, 32)
    yield f
    f.remove()


@pytest.mark.parametrize("sshd", [
    pytest.param({"RekeyLimit": "1M", "log_level": "DEBUG1"}, id="debian-1M"),
    pytest.param({"RekeyLimit": "512K", "log_level": "DEBUG1"}, id="debian-512K"),
    pytest.param({"binary": "pq", "RekeyLimit": "1M", "log_level": "DEBUG1"}, id="10.5-1M"),
    pytest.param({"binary": "pq", "RekeyLimit": "512K", "log_level": "DEBUG1"}, id="10.5-512K"),
], indirect=True)
def test_openssh_rekey_limit_keeps_full_speed(sshd, file_32m, start_pelmo, tmp_path):
    local = tmp_path / "local"
    took, cpu = timed_copy(start_pelmo, file_32m.task(sshd.address, local), local / file_32m.name,
                           file_32m.content)
    log = sshd.log()
    ours = len(exchanges(log))
    starters = kexinit_starters(log)
    assert starters.count("server") >= 32, starters
    assert log.count("Accepted password") == 1
    reference = sftp_fetch(sshd.port, OPENSSH_USER, OPENSSH_PASSWORD, f"{file_32m.dir}/{file_32m.name}",
                           tmp_path / "sftp.bin", tmp_path)
    kex = exchanges(log)[0]["kex"]
    print(f"\n{sshd.options}: {kex}, {ours} exchanges ({ours / 32:.1f} per MiB), pelmo {took:.2f} s "
          f"(CPU {cpu:.2f} s), OpenSSH's sftp {reference:.2f} s")
    if sshd.options.get("binary"):
        assert kex == PQ_KEX
    assert took < 1.5 * reference + 1


def test_asyncssh_rekey_every_256k_keeps_full_speed(start_peer, start_pelmo, tmp_path):
    remote = tmp_path / "remote"
    (remote / "data").mkdir(parents=True)
    content = noise(32 * MiB, 33)
    (remote / "data" / "big.bin").write_bytes(content)
    peer = start_peer(root=remote, rekey_bytes=256 * 1024)
    local = tmp_path / "local"
    took, cpu = timed_copy(start_pelmo, task_line("asyncssh", peer.address, remote="/data", local=local),
                           local / "big.bin", content)
    ours = len(peer.events("kex_done"))
    assert ours >= 16
    assert len(peer.events("connect")) == 1
    reference = sftp_fetch(peer.port, "tester", "secret", "/data/big.bin", tmp_path / "sftp.bin", tmp_path)
    print(f"\nasyncssh every 256 KiB: {ours} exchanges, pelmo {took:.2f} s (CPU {cpu:.2f} s), "
          f"OpenSSH's sftp {reference:.2f} s")
    assert took < 1.5 * reference + 1


PROFTPD = Path("/usr/sbin/proftpd")
MOD_SFTP = Path("/usr/lib/proftpd/mod_sftp.so")


@pytest.fixture
def proftpd(openssh_user, tmp_path):
    """ProFTPD's mod_sftp on a free 127.0.0.1 port in the foreground,
    re-keying after every MB (SFTPRekey), logging its exchanges; password
    logins for the sshd test user. Yields (port, trace log, host key line)."""
    if not (PROFTPD.is_file() and MOD_SFTP.is_file()):
        pytest.skip("ProFTPD with mod_sftp is not installed (proftpd-core, proftpd-mod-crypto)")
    d = tmp_path / "proftpd"
    d.mkdir()
    key = d / "host_ecdsa"
    subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-m", "PEM", "-N", "", "-f", str(key)],
                   check=True)
    port = free_port()
    (d / "proftpd.conf").write_text(f"""\
ServerType standalone
DefaultServer off
Port 0
UseIPv6 off
User root
Group root
PidFile {d}/proftpd.pid
ScoreboardFile {d}/proftpd.scoreboard
DelayTable none
WtmpLog off
ModulePath /usr/lib/proftpd
LoadModule mod_sftp.c
TraceLog {d}/trace.log
Trace ssh2:3
<VirtualHost 127.0.0.1>
  Port {port}
  SFTPEngine on
  SFTPLog {d}/sftp.log
  SFTPHostKey {key}
  SFTPAuthMethods password
  SFTPRekey required 3600 1
  AuthOrder mod_auth_unix.c
  RequireValidShell off
</VirtualHost>
""")
    with open(d / "proftpd.out", "wb") as out:
        proc = subprocess.Popen([str(PROFTPD), "-n", "-q", "-c", str(d / "proftpd.conf")],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 0.5).close()
                break
            except OSError:
                assert proc.poll() is None, (d / "proftpd.out").read_text()
                assert time.monotonic() < deadline, "ProFTPD did not start listening"
                time.sleep(0.1)
        public = " ".join((d / "host_ecdsa.pub").read_text().split()[:2])
        yield port, d / "trace.log", f"[127.0.0.1]:{port} {public}\n"
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def test_proftpd_sftp_rekey_keeps_full_speed(proftpd, file_32m, start_pelmo, workdir, tmp_path):
    port, trace, known = proftpd
    (workdir / "known_hosts").write_text(known)
    local = tmp_path / "local"
    took, cpu = timed_copy(start_pelmo, file_32m.task(f"127.0.0.1:{port}", local), local / file_32m.name,
                           file_32m.content)
    log = trace.read_text(errors="replace")
    ours = log.count("sent SSH_MSG_KEXINIT")
    assert ours >= 30, "fewer re-keys than SFTPRekey asks for"
    reference = sftp_fetch(port, OPENSSH_USER, OPENSSH_PASSWORD, f"{file_32m.dir}/{file_32m.name}",
                           tmp_path / "sftp.bin", tmp_path)
    print(f"\nProFTPD SFTPRekey 1 MB: {ours} exchanges, pelmo {took:.2f} s (CPU {cpu:.2f} s), "
          f"OpenSSH's sftp {reference:.2f} s")
    assert took < 1.5 * reference + 1
