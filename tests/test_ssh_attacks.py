"""A tampered stream between the program and OpenSSH's sshd (tests/relay.py
in between): a flipped bit in an encrypted packet, a packet slipped into a
strict key exchange, a changed exchange reply, an impossible packet length.
Each must end the connection, before a password goes out where the login
had not begun, and without a byte of forged data landing in a file."""

import os
import re
import shutil
import struct
import tempfile
import time
from pathlib import Path

import pytest

from harness import (HANDSHAKE, OPENSSH_PASSWORD, OPENSSH_USER, noise, start_sshd,
                     task_line)
from relay import (MSG_IGNORE, MSG_KEX_REPLY, MSG_KEXINIT, MSG_NEWKEYS, Relay, packet,
                   payload_of, string_spans)

MiB = 1024 * 1024
FILE_SIZE = 4 * MiB + 77


@pytest.fixture(scope="module")
def remote(openssh_user):
    """A directory sshd's user can read, with one file in it."""
    d = Path(tempfile.mkdtemp(prefix="pelmo-e2e-", dir="/tmp"))
    os.chmod(d, 0o755)
    content = noise(FILE_SIZE, 41)
    (d / "big.bin").write_bytes(content)
    os.chmod(d / "big.bin", 0o644)
    yield d, content
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def sshd_for(tmp_path_factory, openssh_user, host_keys):
    """sshd_for(**sshd_config options) -> Sshd, one per set of options for
    the module."""
    servers = {}

    def get(**options):
        key = tuple(sorted(options.items()))
        if key not in servers:
            d = tmp_path_factory.mktemp("sshd")
            servers[key] = start_sshd(d, host_keys("ed25519"), **options)
        return servers[key]
    yield get
    for server in servers.values():
        server.stop()


@pytest.fixture
def through_relay(workdir, start_pelmo, tmp_path):
    """through_relay(sshd, **relay options) -> (Relay, Pelmo, local dir): the
    program runs the task once, connecting to sshd through a relay."""
    relays = []

    def start(sshd, remote_dir, **options):
        relay = Relay(sshd.port, **options)
        relays.append(relay)
        (workdir / "known_hosts").write_text(sshd.key.known_hosts_line(relay.port))
        local = tmp_path / "local"
        prog = start_pelmo(task_line("relayed", relay.address, OPENSSH_USER, OPENSSH_PASSWORD,
                                     remote_dir, local))
        return relay, prog, local
    yield start
    for relay in relays:
        relay.stop()


# The causes are loosely matched: what they must name, not their wording.
STRICT_CAUSE = re.compile(r"(?i)strict|unexpected|ignore|order")
REPLY_CAUSE = re.compile(r"(?i)signature|verif|host key|point|curve|value|invalid")
LENGTH_CAUSE = re.compile(r"(?i)\blen(gth)?\b|too (large|big|long|high)|size|limit")


def run_ended(prog, timeout):
    prog.wait_for("the run's end", lambda p: p.completions() or p.errors(), timeout)


def login_attempts(log: str) -> list:
    return re.findall(r"userauth-request for user \S+ service \S+ method (\S+)", log)


def test_relay_alone_changes_nothing(sshd_for, remote, through_relay):
    """The baseline for the rest: relayed but untouched, the copy works."""
    remote_dir, content = remote
    sshd = sshd_for()
    relay, prog, local = through_relay(sshd, remote_dir)
    run_ended(prog, 60)
    assert not prog.errors()
    assert (local / "big.bin").read_bytes() == content
    conn = relay.wait_connection()
    assert MSG_NEWKEYS in conn.client_types and MSG_NEWKEYS in conn.server_types


@pytest.mark.parametrize("options", [
    pytest.param({"Ciphers": "aes128-gcm@openssh.com"}, id="aes128-gcm"),
    pytest.param({"Ciphers": "chacha20-poly1305@openssh.com"}, id="chacha20-poly1305"),
    pytest.param({"Ciphers": "aes128-ctr", "MACs": "hmac-sha2-256-etm@openssh.com"},
                 id="aes128-ctr-etm"),
    pytest.param({"Ciphers": "aes256-ctr", "MACs": "hmac-sha2-512"}, id="aes256-ctr-hmac"),
])
def test_flipped_bit_late_in_transfer_ends_connection(sshd_for, remote, through_relay, options):
    remote_dir, content = remote
    sshd = sshd_for(**options)
    relay, prog, local = through_relay(sshd, remote_dir, flip_at=3 * MiB + 1001)
    conn = relay.wait_connection(timeout=30)
    assert conn.flipped is not None, "the transfer never got as far as the flip"
    # The program hangs up on its own (sshd would go on sending).
    assert conn.client_closed is not None and conn.client_closed - conn.flipped < 10
    run_ended(prog, 20)
    assert prog.settled_count() == 0
    got = local / "big.bin"
    if got.exists():
        data = got.read_bytes()
        # Only bytes that came before the forged packet, never a full-size file.
        assert len(data) < len(content) and content.startswith(data)


def ignore_before(kind):
    """A server_packet hook that puts an SSH_MSG_IGNORE in front of the
    server's first packet of `kind`; returns (hook, list of injections)."""
    injected = []

    def hook(index, raw):
        if raw[5] == kind and not injected:
            injected.append(index)
            return packet(bytes([MSG_IGNORE]) + struct.pack(">I", 0)) + raw
        return raw
    return hook, injected


@pytest.mark.parametrize("kind", [MSG_KEXINIT, MSG_KEX_REPLY, MSG_NEWKEYS],
                         ids=["before-kexinit", "before-reply", "before-newkeys"])
def test_ignore_packet_in_strict_exchange_fails_handshake(sshd_for, remote, through_relay, kind):
    remote_dir, _ = remote
    sshd = sshd_for()
    mark = sshd.mark()
    hook, injected = ignore_before(kind)
    relay, prog, local = through_relay(sshd, remote_dir, server_packet=hook)
    run_ended(prog, 20)
    assert injected
    [error] = prog.errors()
    assert error.startswith(HANDSHAKE) and STRICT_CAUSE.search(error), error
    relay.wait_connection()
    log = sshd.log_since(mark)
    assert "will use strict KEX ordering" in log
    assert not login_attempts(log)
    assert not local.exists()


# Where in the hybrid's exchange value (ML-KEM ciphertext || X25519 value)
# a change lands: inside the 1088-byte ciphertext, or the X25519 value after it.
HYBRID_PARTS = {"ciphertext": lambda start, end: start + 100,
                "x25519": lambda start, end: end - 16}


def change_reply(field):
    """A server_packet hook changing one byte in the middle of a field of
    the server's exchange reply: K_S (host key), its exchange value, or the
    signature; or of one half of the hybrid's exchange value."""
    index = {"host-key": 0, "exchange-value": 1, "signature": 2}.get(field, 1)
    changed = []

    def hook(_index, raw):
        if raw[5] != MSG_KEX_REPLY or changed:
            return raw
        start, end = string_spans(payload_of(raw), 1, 3)[index]
        pos = 5 + HYBRID_PARTS.get(field, lambda a, b: (a + b) // 2)(start, end)
        changed.append(pos)
        return raw[:pos] + bytes([raw[pos] ^ 0x01]) + raw[pos + 1:]
    return hook, changed


REPLY_ROWS = (
    [pytest.param(kex, field, id=f"{field}-{kex}")
     for field in ["host-key", "exchange-value", "signature"]
     for kex in ["curve25519-sha256", "ecdh-sha2-nistp256", "diffie-hellman-group14-sha256"]]
    + [pytest.param("mlkem768x25519-sha256", field, id=f"{field}-mlkem768x25519-sha256")
       for field in ["host-key", "ciphertext", "x25519", "signature"]])


@pytest.mark.parametrize("kex, field", REPLY_ROWS)
def test_changed_exchange_reply_fails_before_login(request, sshd_for, remote, through_relay,
                                                   kex, field):
    remote_dir, _ = remote
    if kex.startswith("mlkem"):
        sshd = sshd_for(KexAlgorithms=kex, binary=request.getfixturevalue("pq_sshd_binary"))
    else:
        sshd = sshd_for(KexAlgorithms=kex)
    mark = sshd.mark()
    hook, changed = change_reply(field)
    relay, prog, local = through_relay(sshd, remote_dir, server_packet=hook)
    run_ended(prog, 20)
    assert changed
    [error] = prog.errors()
    assert error.startswith(HANDSHAKE) and REPLY_CAUSE.search(error), error
    conn = relay.wait_connection()
    # Refused while checking the reply, so the program never took the new keys.
    assert MSG_NEWKEYS not in conn.client_types
    log = sshd.log_since(mark)
    assert f"kex: algorithm: {kex}" in log
    assert not login_attempts(log)
    assert " password for " not in log
    assert not local.exists()


def set_first_length(length):
    def hook(index, raw):
        return struct.pack(">I", length) + raw[4:] if index == 0 else raw
    return hook


def oversized_length_fails_at_once(relay, prog, local):
    run_ended(prog, 30)
    took = time.monotonic() - relay.connections[0].accepted
    # Refused from the length alone, not after waiting out the handshake limit.
    assert took < 10, f"error after {took:.1f} s"
    [error] = prog.errors()
    assert error.startswith(HANDSHAKE) and LENGTH_CAUSE.search(error), error
    conn = relay.wait_connection(timeout=10)
    assert conn.client_closed - conn.accepted < 10
    assert not local.exists()


@pytest.mark.parametrize("length", [0x00100000, 0x01000000, 0xFFFFFFFF],
                         ids=["1MiB", "16MiB", "4GiB"])
def test_oversized_packet_length_fails_at_once(sshd_for, remote, through_relay, length):
    remote_dir, _ = remote
    sshd = sshd_for()
    relay, prog, local = through_relay(sshd, remote_dir, server_packet=set_first_length(length))
    oversized_length_fails_at_once(relay, prog, local)


@pytest.mark.parametrize("options", [
    pytest.param({"Ciphers": "aes128-gcm@openssh.com"}, id="aes128-gcm"),
    pytest.param({"Ciphers": "chacha20-poly1305@openssh.com"}, id="chacha20-poly1305"),
    pytest.param({"Ciphers": "aes128-ctr", "MACs": "hmac-sha2-256-etm@openssh.com"},
                 id="aes128-ctr-etm"),
    pytest.param({"Ciphers": "aes256-ctr", "MACs": "hmac-sha2-512"}, id="aes256-ctr-hmac"),
])
def test_oversized_encrypted_packet_length_fails_at_once(sshd_for, remote, through_relay,
                                                         options):
    """The server's first encrypted packet, its length 256 MiB larger: every
    one of these ciphers leaves a flipped length bit flipped (in clear or
    under a stream cipher), and the server then waits for the login."""
    remote_dir, _ = remote
    sshd = sshd_for(**options)
    relay, prog, local = through_relay(sshd, remote_dir, flip_at=0, flip_mask=0x10)
    oversized_length_fails_at_once(relay, prog, local)
    assert relay.connections[0].flipped is not None
