"""Connecting and logging in: host-key check against known_hosts, password
login, and the error lines of each failure, against the asyncssh peer."""

import base64
import re
import socket
import time

import pytest

from harness import (DONE_RE, HANDSHAKE, SSH_ERROR, START_RE, framing_faults,
                     hashed_known_hosts_line, task_line)
from rawkex import RawKexServer, ed25519_blob, string

PASSWORD = "Pw-7c1e-never-shown"
REFUSED_LOGIN = HANDSHAKE + ("ssh: unable to authenticate, attempted methods {}, "
                             "no supported methods remain")


# The base point of Ed25519: a sound key for a server that never gets past
# its key exchange reply.
BASE_KEY = bytes.fromhex("5866666666666666666666666666666666666666666666666666666666666666")
JUNK_SIG = string(b"ssh-ed25519") + string(bytes(range(64)))


def known_line(port: int, q: bytes) -> str:
    return f"[127.0.0.1]:{port} ssh-ed25519 {base64.b64encode(ed25519_blob(q)).decode()}\n"


@pytest.fixture
def raw_kex():
    servers = []

    def start(**options):
        s = RawKexServer(**options)
        servers.append(s)
        return s
    yield start
    for s in servers:
        s.stop()


def one_task(peer, password=PASSWORD, interval="1000h", name="job"):
    return task_line(name, peer.address, "tester", password, "/data", "local", interval)


@pytest.fixture
def peer_root(tmp_path):
    (tmp_path / "remote" / "data").mkdir(parents=True)
    return tmp_path / "remote"


@pytest.mark.parametrize("known", ["plain", "among-others", "hashed"])
def test_run_announces_start_then_completion(start_peer, start_pelmo, workdir, make_key,
                                             peer_root, known):
    peer = start_peer(root=peer_root, password=PASSWORD, known=False)
    other = make_key()
    lines = {
        "plain": [peer.key.known_hosts_line(peer.port)],
        "among-others": ["# a comment line\n", "\n", other.known_hosts_line(peer.port + 1),
                         other.known_hosts_line(22, "192.0.2.7"),
                         peer.key.known_hosts_line(peer.port)],
        "hashed": [hashed_known_hosts_line(other, peer.port + 1),
                   hashed_known_hosts_line(peer.key, peer.port)],
    }[known]
    (workdir / "known_hosts").write_text("".join(lines))
    prog = start_pelmo(one_task(peer))
    prog.wait_done()
    lines = prog.lines()
    assert START_RE.fullmatch(lines[-2]).group(1) == "job" and DONE_RE.fullmatch(lines[-1]), lines
    assert not prog.errors() and not framing_faults(prog.raw)
    attempts = peer.events("password")
    assert [(a["user"], a["password"], a["ok"]) for a in attempts] == [("tester", PASSWORD, True)]
    peer.wait_event("sftp_start")
    assert PASSWORD.encode() not in prog.raw


def test_wrong_password_fails_each_run(start_peer, start_pelmo, peer_root):
    peer = start_peer(root=peer_root, password="the-right-one")
    prog = start_pelmo(one_task(peer, interval="0"))
    prog.wait_for("three failed runs", lambda p: len(p.errors()) >= 3, 20)
    assert set(prog.errors()) == {REFUSED_LOGIN.format("[none password]")}
    assert prog.completions() == 0
    assert not framing_faults(prog.raw)
    # One password request per connection, with the task's password.
    attempts = peer.events("password")
    assert attempts and all(a["password"] == PASSWORD and not a["ok"] for a in attempts)
    per_conn = [a["conn"] for a in attempts]
    assert len(per_conn) == len(set(per_conn))
    assert PASSWORD.encode() not in prog.raw


def test_server_without_password_method(start_peer, start_pelmo, peer_root):
    peer = start_peer("no-password", root=peer_root)
    prog = start_pelmo(one_task(peer))
    prog.wait_for("the error line", lambda p: p.errors(), 10)
    assert prog.errors() == [REFUSED_LOGIN.format("[none]")]
    assert peer.events("auth_begin") and not peer.events("password")
    assert not peer.events("publickey")


def unknown_key_expectations(peer):
    return ["ssh-ed25519", peer.key.fingerprint, f"[127.0.0.1]:{peer.port} {peer.key.public}"]


@pytest.mark.parametrize("known", ["no-file", "empty", "other-port", "bare-host", "other-host"])
def test_unknown_host_key_refused_before_login(start_peer, start_pelmo, workdir, peer_root,
                                               known):
    peer = start_peer(root=peer_root, known=False)
    content = {"empty": "", "other-port": peer.key.known_hosts_line(peer.port + 1),
               "bare-host": peer.key.known_hosts_line(22),
               "other-host": peer.key.known_hosts_line(peer.port, "127.0.0.2")}.get(known)
    if content is not None:
        (workdir / "known_hosts").write_text(content)
    prog = start_pelmo(one_task(peer))
    prog.wait_for("the error line", lambda p: p.errors(), 10)
    [error] = prog.errors()
    assert error.startswith(HANDSHAKE), error
    for needle in unknown_key_expectations(peer):
        assert needle in error, (needle, error)
    assert prog.completions() == 0
    peer.wait_event("closed")
    assert not peer.events("auth_begin") and not peer.events("password")


BOM = b"\xef\xbb\xbf"
DEFAULT_COMMENT = "# 任务名 | 主机:端口 | 用户 | 密码 | 远程目录 | 本地目录 | 间隔 | 自动解压gz(true/false)\r\n"


@pytest.mark.parametrize("where", ["before-comment", "before-task"])
def test_files_saved_with_a_byte_order_mark(start_peer, start_pelmo, workdir, peer_root, where):
    """Notepad's UTF-8 mark: the comment after it stays a comment, a task's
    name stays clean, and known_hosts is read from its first line on."""
    peer = start_peer(root=peer_root, password=PASSWORD, known=False)
    (workdir / "known_hosts").write_bytes(BOM + peer.key.known_hosts_line(peer.port).encode())
    task = one_task(peer, name="任务") + "\r\n"
    text = (DEFAULT_COMMENT + task) if where == "before-comment" else task
    prog = start_pelmo(BOM + text.encode())
    prog.wait_done()
    time.sleep(1)
    assert prog.starts() == ["任务"] and prog.completions() == 1, prog.transcript()
    assert not prog.errors()


MARKS = {"utf-16-le": b"\xff\xfe", "utf-16-be": b"\xfe\xff"}


@pytest.mark.parametrize("encoding", MARKS)
def test_files_saved_as_utf16_with_a_mark(start_peer, start_pelmo, workdir, peer_root, encoding):
    """What Windows PowerShell 5.1's > and Notepad's "Unicode" write: the
    mark, then UTF-16 with CR LF. Both files read as their UTF-8 would."""
    (peer_root / "data" / "报表.csv").write_bytes(b"a,b\n")
    peer = start_peer(root=peer_root, password=PASSWORD, known=False)
    line = peer.key.known_hosts_line(peer.port).rstrip("\n") + "\r\n"
    (workdir / "known_hosts").write_bytes(MARKS[encoding] + line.encode(encoding))
    text = DEFAULT_COMMENT + task_line("任务", peer.address, "tester", PASSWORD, "/data", "镜像", "1000h")
    prog = start_pelmo(MARKS[encoding] + text.replace("\r\n", "\n").replace("\n", "\r\n").encode(encoding))
    prog.wait_done()
    assert prog.starts() == ["任务"] and not prog.errors(), prog.transcript()
    assert (workdir / "镜像" / "报表.csv").read_bytes() == b"a,b\n"
    # The files are read, never rewritten.
    assert (workdir / "known_hosts").read_bytes() == MARKS[encoding] + line.encode(encoding)


@pytest.mark.parametrize("saved", ["utf16-no-mark", "utf16-line-in-utf8", "utf16-line-after-changed",
                                   "txt-name"])
def test_known_hosts_saved_wrong_is_named(start_peer, start_pelmo, workdir, peer_root, make_key, saved):
    """What Notepad and PowerShell 5.1 make of known_hosts: the refusal says
    what is wrong with the file, and still gives the line to add (not for a
    key that changed: that one stays a warning)."""
    peer = start_peer(root=peer_root, known=False)
    line = peer.key.known_hosts_line(peer.port)
    needles = unknown_key_expectations(peer)
    forbidden = ["is not in known_hosts", "create known_hosts"]
    # cmd's "echo LINE>> known_hosts" for one line, then PowerShell's ">>"
    # for this server's: its line in UTF-16, without a mark.
    ps_line = (line.rstrip("\n") + "\r\n").encode("utf-16-le")
    mixed = ["its line 2 is UTF-16 inside a UTF-8 file", "Add-Content -Encoding ASCII known_hosts"]
    if saved == "txt-name":
        (workdir / "known_hosts.txt").write_text(line)
        needles += ["known_hosts.txt", "rename it to known_hosts"]
    elif saved == "utf16-no-mark":
        (workdir / "known_hosts").write_bytes(line.encode("utf-16-le"))
        needles += ["UTF-16", "UTF-8"]
    elif saved == "utf16-line-in-utf8":
        other = peer.key.known_hosts_line(peer.port + 1).rstrip("\n") + "\r\n"
        (workdir / "known_hosts").write_bytes(other.encode() + ps_line)
        needles += [f"[127.0.0.1]:{peer.port} is not in known_hosts; " + mixed[0]] + mixed[1:]
        forbidden = ["create known_hosts"]
    else:
        old = make_key().known_hosts_line(peer.port).rstrip("\n") + "\r\n"
        (workdir / "known_hosts").write_bytes(old.encode() + ps_line)
        needles = ["WARNING", "has changed", "Besides, " + mixed[0]] + mixed[1:]
        forbidden = [peer.key.public]
    prog = start_pelmo(one_task(peer))
    prog.wait_for("the error line", lambda p: p.errors(), 10)
    [error] = prog.errors()
    assert error.startswith(HANDSHAKE), error
    for needle in needles:
        assert needle in error, (needle, error)
    for needle in forbidden:
        assert needle not in error, (needle, error)
    peer.wait_event("closed")
    assert not peer.events("auth_begin") and not peer.events("password")


def test_changed_host_key_refused_before_login(start_peer, start_pelmo, workdir, make_key,
                                               peer_root):
    peer = start_peer(root=peer_root, known=False)
    listed = make_key()
    (workdir / "known_hosts").write_text(listed.known_hosts_line(peer.port))
    prog = start_pelmo(one_task(peer))
    prog.wait_for("the error line", lambda p: p.errors(), 10)
    [error] = prog.errors()
    assert error.startswith(HANDSHAKE), error
    assert "changed" in error and "attack" in error, error
    # No line to copy: a changed key must not be made easy to accept.
    assert peer.key.b64 not in error and listed.b64 not in error
    peer.wait_event("closed")
    assert not peer.events("auth_begin") and not peer.events("password")


@pytest.mark.parametrize("known", ["no-file", "unlisted"])
def test_padded_key_blob_gives_a_short_line_without_a_line_to_add(raw_kex, start_pelmo, workdir, known):
    """An ed25519 blob padded to 200 KB is no key: the refusal offers no
    line to add (the operator would add a key nobody can use), quotes the
    blob cut like other server text, and says how much of it it shows."""
    padded = ed25519_blob(BASE_KEY) + bytes(200_000)
    bad = raw_kex(host_key=padded, signature=JUNK_SIG)
    if known == "unlisted":
        (workdir / "known_hosts").write_text(known_line(bad.port + 1, BASE_KEY))
    prog = start_pelmo(task_line("bad", bad.address, interval="0"))
    line = prog.wait_line(re.escape(HANDSHAKE) + ".*", timeout=20)[0]
    b64 = base64.b64encode(padded).decode()
    assert len(line.encode()) < len(HANDSHAKE.encode()) + 1024 + 600, len(line.encode())
    assert f"blob of {len(padded)} bytes is not a valid ssh-ed25519 key" in line, line
    assert f"cut to 1024 of {len(b64)} bytes" in line, line
    assert line.endswith(f"... [cut, {len(b64)} bytes in all]"), line[-200:]
    assert "add this line" not in line and "with this line" not in line and b64[:64] in line
    # A sound key, by contrast, gets its whole line to add.
    sound = raw_kex(host_key=ed25519_blob(BASE_KEY), signature=JUNK_SIG)
    good = start_pelmo(task_line("sound", sound.address))
    good_line = good.wait_line(re.escape(HANDSHAKE) + ".*", timeout=20)[0]
    assert good_line.endswith(f"{sound.port} ssh-ed25519 "
                              + base64.b64encode(ed25519_blob(BASE_KEY)).decode()), good_line


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_closed_port(start_pelmo):
    port = closed_port()
    prog = start_pelmo(task_line("nobody", f"127.0.0.1:{port}"))
    prog.wait_for("the error line", lambda p: p.errors(), 10)
    [error] = prog.errors()
    assert error.startswith(SSH_ERROR) and f"127.0.0.1:{port}" in error, error
    assert not error.startswith(HANDSHAKE)
    assert prog.completions() == 0


@pytest.mark.slow
def test_unanswered_connect_gives_up_after_20_seconds(start_pelmo):
    # A full accept queue makes the kernel drop further SYNs: the connect
    # neither succeeds nor fails by itself.
    with socket.socket() as listener, socket.socket() as filler:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        filler.connect(("127.0.0.1", port))
        prog = start_pelmo(task_line("silent", f"127.0.0.1:{port}"))
        prog.wait_for("start message", lambda p: p.starts(), 10)
        started = time.monotonic()
        prog.wait_for("the error line", lambda p: p.errors(), 26)
        waited = time.monotonic() - started
    [error] = prog.errors()
    assert error.startswith(SSH_ERROR) and f"127.0.0.1:{port}" in error, error
    assert waited >= 15, f"gave up after {waited:.1f} s, before the connect limit"


@pytest.mark.slow
def test_silent_server_fails_handshake_and_run_repeats(start_peer, start_pelmo):
    peer = start_peer("stall")
    prog = start_pelmo(task_line("mute", peer.address, interval="0"))
    prog.wait_for("start message", lambda p: p.starts(), 10)
    prog.wait_for("the error line", lambda p: p.errors(), 65)
    [error] = prog.errors()
    assert error.startswith(HANDSHAKE), error
    # The client speaks first and gives the connection up itself. With no
    # interval the next run may already have spoken too.
    hello = peer.wait_event("stall_received")[0]
    assert re.match(r"SSH-2\.0-\S+\r\n", hello["data"]), hello
    peer.wait_event("closed")
    prog.wait_for("the second run", lambda p: len(p.starts()) >= 2, 10)
    peer.wait_event("stall_received", count=2)
