"""What a server sends before any key is trusted: curve points that the
crypto library would abort on, keys nobody listed with signatures that do
not verify, and terminal escapes in the names it offers. None of it may end
the process, stall the other tasks or reach the console raw."""

import base64
import re

import pytest

from harness import HANDSHAKE, task_line
from rawkex import DEFAULT_LISTS, RawKexServer, ed25519_blob, string

# x = 2 on Ed25519: libgcrypt 1.10 aborts inside its signature check.
X2_KEY = bytes.fromhex("3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a")
# The base point: a sound key, for the cases that must get past the point
# checks.
BASE_KEY = bytes.fromhex("5866666666666666666666666666666666666666666666666666666666666666")
JUNK_SIG = string(b"ssh-ed25519") + string(bytes(range(64)))

ESCAPES = b"\x1b[2J\x1b[H\x07\x9b31m\xc2\x9b1m\x1b]0;t\x07"


def known_line(port: int, q: bytes) -> str:
    return f"[127.0.0.1]:{port} ssh-ed25519 {base64.b64encode(ed25519_blob(q)).decode()}\n"


@pytest.fixture
def hostile():
    servers = []

    def start(**options):
        s = RawKexServer(**options)
        servers.append(s)
        return s
    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def healthy(start_peer, tmp_path):
    (tmp_path / "remote" / "data").mkdir(parents=True)
    (tmp_path / "remote" / "data" / "a.txt").write_bytes(b"fine\n")
    return start_peer(root=tmp_path / "remote")


def terminal_controls(raw: bytes) -> list:
    """ESC, BEL and C1 controls (as UTF-8 or as lone bytes) in the stream;
    the status line's carriage returns and the line feeds are ours."""
    text = raw.decode("utf-8", "surrogateescape")
    return [hex(ord(c)) for c in text
            if c in "\x1b\x07" or 0x80 <= ord(c) <= 0x9f or 0xdc80 <= ord(c) <= 0xdc9f]


@pytest.mark.parametrize("listed", [True, False], ids=["listed", "unlisted"])
def test_abort_point_leaves_process_and_other_task_running(hostile, healthy, start_pelmo,
                                                           workdir, listed):
    bad = hostile(host_key=ed25519_blob(X2_KEY), signature=JUNK_SIG)
    if listed:
        # Even an operator who trusted this key keeps a running program.
        with open(workdir / "known_hosts", "a") as f:
            f.write(known_line(bad.port, X2_KEY))
    prog = start_pelmo(task_line("bad", bad.address, interval="200ms")
                       + task_line("good", healthy.address, interval="200ms"))
    prog.wait_for("three hostile replies", lambda p: bad.replies >= 3, 30)
    prog.wait_done(count=3)
    done = prog.completions()
    prog.wait_done(count=done + 2)
    assert prog.proc.poll() is None
    errors = [e for e in prog.errors() if e.startswith(HANDSHAKE)]
    assert len(errors) >= 3
    if listed:
        # Refused by our own point checks before the crypto library sees it.
        assert all(e.endswith("bad host key: Ed25519 point with a coordinate below 2^192")
                   for e in errors), errors
    else:
        # Looked up as sent, before any check computes on it; only then do
        # our own point checks decide that it is no key to offer for adding.
        assert all("is not in known_hosts" in e and "That key cannot be added" in e
                   and "add this line" not in e for e in errors), errors


def test_unlisted_key_refused_before_its_signature_is_checked(hostile, start_pelmo, workdir):
    """A sound key nobody listed, with a signature that does not verify: the
    refusal names the missing known_hosts entry, not the signature."""
    bad = hostile(host_key=ed25519_blob(BASE_KEY), signature=JUNK_SIG)
    (workdir / "known_hosts").write_text(known_line(bad.port + 1, BASE_KEY))
    prog = start_pelmo(task_line("bad", bad.address))
    line = prog.wait_line(re.escape(HANDSHAKE) + ".*", timeout=20)[0]
    assert "is not in known_hosts" in line and "signature" not in line, line


def test_listed_key_with_bad_signature_still_refused(hostile, start_pelmo, workdir):
    bad = hostile(host_key=ed25519_blob(BASE_KEY), signature=JUNK_SIG)
    (workdir / "known_hosts").write_text(known_line(bad.port, BASE_KEY))
    prog = start_pelmo(task_line("bad", bad.address))
    line = prog.wait_line(re.escape(HANDSHAKE) + ".*", timeout=20)[0]
    assert line.endswith("the server's host key signature does not verify"), line


@pytest.mark.parametrize("where", ["kex-list", "host-key-list", "cipher-list", "signature-name"])
def test_server_escapes_never_reach_the_console(hostile, start_pelmo, workdir, where):
    lists = [b"curve25519-sha256", b"ssh-ed25519", b"aes128-ctr", b"aes128-ctr",
             b"hmac-sha2-256", b"hmac-sha2-256", b"none", b"none", b"", b""]
    signature = JUNK_SIG
    index = {"kex-list": 0, "host-key-list": 1, "cipher-list": 2}.get(where)
    if index is not None:
        lists[index] = b"evil" + ESCAPES
    else:
        signature = string(b"ssh-ed25519" + ESCAPES) + string(bytes(64))
    bad = hostile(lists=lists, host_key=ed25519_blob(BASE_KEY), signature=signature)
    (workdir / "known_hosts").write_text(known_line(bad.port, BASE_KEY))
    prog = start_pelmo(task_line("bad", bad.address))
    line = prog.wait_line(re.escape(HANDSHAKE) + ".*", timeout=20)[0]
    # The server's text is there, each control shown as "?".
    assert "evil?[2J?[H?" in line or "ssh-ed25519?[2J?[H?" in line, line
    assert terminal_controls(prog.raw) == []


CUT_RE = re.compile(r"\.\.\. \[cut, (\d+) bytes in all\]")


@pytest.mark.parametrize("where", ["disconnect", "kex-list", "signature-name"])
def test_long_server_text_is_cut_in_error_lines(hostile, start_pelmo, workdir, where):
    # A quarter of a MiB of the server's text on every connection would
    # fill the console's queue in a few runs: at most 1 KiB of it is
    # quoted, escaped, with a mark that says how long it was.
    options = dict(host_key=ed25519_blob(BASE_KEY))
    long = (b"x" + ESCAPES) * 10_000
    if where == "disconnect":
        options["disconnect"] = long
    elif where == "kex-list":
        options["lists"] = [b",".join(b"k%04d-" % i + b"n" * 190 for i in range(1000))] + DEFAULT_LISTS[1:]
    else:
        options["signature"] = string(b"ssh-ed25519" + long) + string(bytes(64))
    bad = hostile(**options)
    (workdir / "known_hosts").write_text(known_line(bad.port, BASE_KEY))
    prog = start_pelmo(task_line("bad", bad.address, interval="0"))
    line = prog.wait_line(re.escape(HANDSHAKE) + ".*", timeout=20)[0]
    print(f"\n{where}: {len(line.encode())} bytes: {line[:120]!r}...{line[-80:]!r}")
    m = CUT_RE.search(line)
    assert m, line[-200:]
    assert int(m.group(1)) > 190_000
    # The quote and its mark within 1 KiB, beside the program's own words
    # (our own offer, in the key-exchange case).
    assert len(line.encode()) < len(HANDSHAKE.encode()) + 1024 + 400
    assert terminal_controls(prog.raw) == []
    # Every run says the same, cut the same way.
    prog.wait_line(re.escape(HANDSHAKE) + ".*", timeout=20, count=3)
    assert len(set(prog.errors())) == 1

