"""pelmo as a service whose output is the journal: each console line one
journal entry, in journald's native protocol, with its priority and the
task it belongs to, and no status prints; a journal that refuses or goes
away leaves the lines on standard output. The journal is a datagram socket
of the test's own where journald's would be (a private mount namespace),
JOURNAL_STREAM set as systemd sets it. And with none of this set, the
console's bytes are exactly the program's own, every byte accounted for."""

import re
import socket
import struct
import threading
import time

import pytest

from harness import RULE, START_RE, DONE_RE, SSH_ERROR, make_tree, status_prints, task_line
from mountns import journal_socket_at, need_namespaces, wrapper

BANNER = "pelmo v1.0.0 | SFTP 自动化下载器 | https://pelmo.example.org"
PRIORITY = {"err": "3", "notice": "5", "info": "6"}


def parse_entry(d: bytes) -> dict:
    """One datagram of the native protocol as journald reads it."""
    fields, at = {}, 0
    while at < len(d):
        lf = d.index(b"\n", at)
        line = d[at:lf]
        if b"=" in line:
            name, value = line.split(b"=", 1)
            at = lf + 1
        else:
            name, (n,) = line, struct.unpack("<Q", d[lf + 1:lf + 9])
            value = d[lf + 9:lf + 9 + n]
            assert d[lf + 9 + n:lf + 10 + n] == b"\n", d
            at = lf + 10 + n
        assert name.decode() not in fields, f"field {name!r} twice in {d!r}"
        fields[name.decode()] = value.decode()
    return fields


class Journal:
    """A socket where journald's would be, keeping every entry."""

    def __init__(self, folder):
        folder.mkdir()
        self.folder = folder
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(folder / "socket"))
        self.entries = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                d = self.sock.recv(1 << 20)
            except OSError:
                return
            with self.cond:
                self.entries.append(parse_entry(d))
                self.cond.notify_all()

    def wait_for(self, what, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.entries):
                left = deadline - time.monotonic()
                assert left > 0, f"no {what} within {timeout} s: {self.entries}"
                self.cond.wait(left)
            return list(self.entries)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.reader.join(5)


@pytest.fixture
def journal(tmp_path):
    need_namespaces()
    j = Journal(tmp_path / "journal")
    yield j
    if j.sock.fileno() >= 0:
        j.close()


def by_task(entries, task):
    return [e for e in entries if e.get("PELMO_TASK") == task]


def test_each_line_one_entry_with_its_priority_and_task(tmp_path, journal, start_peer, start_pelmo,
                                                        make_key):
    make_tree(tmp_path / "remote" / "data", {"a.txt": b"a" * 100, "sub": {"b.csv": b"1,2\n"}})
    peer = start_peer(root=tmp_path / "remote")
    stranger = start_peer(known=False, key=make_key())
    tasks = (task_line("daily", peer.address, local=tmp_path / "local", interval="0") +
             task_line("stranger", stranger.address, interval="0"))
    prog = start_pelmo(tasks, binary=wrapper(tmp_path / "under-journal.sh",
                                             journal_socket_at(journal.folder), journal_stream=True))

    def enough(entries):
        done = [e for e in by_task(entries, "daily") if DONE_RE.fullmatch(e["MESSAGE"])]
        errors = [e for e in by_task(entries, "stranger") if e["MESSAGE"].startswith(SSH_ERROR)]
        return len(done) >= 3 and len(errors) >= 3
    journal.wait_for("three runs of each task", enough)
    prog.stop()
    entries = journal.entries

    assert all(e["SYSLOG_IDENTIFIER"] == "pelmo" for e in entries), entries
    assert not any("\n" in e["MESSAGE"] or "\r" in e["MESSAGE"] or "实时状态" in e["MESSAGE"]
                   for e in entries), entries
    untagged = [e for e in entries if "PELMO_TASK" not in e]
    assert [(e["MESSAGE"], e["PRIORITY"]) for e in untagged] == [
        (BANNER, PRIORITY["info"]), (RULE, PRIORITY["info"])]
    for task, address, end in (("daily", peer.address, DONE_RE),
                               ("stranger", stranger.address, re.compile(re.escape(SSH_ERROR) + ".*"))):
        mine = by_task(entries, task)
        assert all(e["PELMO_HOST"] == address for e in mine), mine
        # Start, end, start, end...: each line once, none lost between.
        for i, e in enumerate(mine):
            if i % 2 == 0:
                assert START_RE.fullmatch(e["MESSAGE"]).group(1) == task, mine
                assert e["PRIORITY"] == PRIORITY["notice"], e
            else:
                assert end.fullmatch(e["MESSAGE"]), mine
                want = PRIORITY["notice"] if task == "daily" else PRIORITY["err"]
                assert e["PRIORITY"] == want, e
    assert "ssh: handshake failed" in by_task(entries, "stranger")[1]["MESSAGE"]
    # The journal took everything: not even a status print on the console.
    assert prog.raw == b""
    assert (tmp_path / "local" / "sub" / "b.csv").read_bytes() == b"1,2\n"


def test_journal_that_refuses_leaves_the_console_as_it_was(tmp_path, journal, start_pelmo):
    journal.close()  # the socket file stays, no one reads it: connections are refused
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    prog = start_pelmo(task_line("refused", f"127.0.0.1:{closed}", interval="0"),
                       binary=wrapper(tmp_path / "under-journal.sh",
                                      journal_socket_at(journal.folder), journal_stream=True))
    prog.wait_line(re.escape(SSH_ERROR) + ".*", 30, count=2)
    prog.wait_for("status prints", lambda p: len(status_prints(p.raw)) >= 3, 30)
    prog.stop()
    lines = prog.lines()
    assert lines[:2] == [BANNER, RULE]
    assert START_RE.fullmatch(lines[2]).group(1) == "refused"


def test_journal_gone_mid_run_lines_go_to_the_console(tmp_path, journal, start_pelmo):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    prog = start_pelmo(task_line("refused", f"127.0.0.1:{closed}", interval="0"),
                       binary=wrapper(tmp_path / "under-journal.sh",
                                      journal_socket_at(journal.folder), journal_stream=True))
    journal.wait_for("an error entry", lambda es: any(SSH_ERROR in e["MESSAGE"] for e in es))
    journal.close()
    errors = prog.wait_line(re.escape(SSH_ERROR) + ".*", 30, count=2)
    prog.stop()
    assert all(e.startswith(SSH_ERROR + "dial tcp") for e in errors), errors
    # Still under the journal: lines, and no status prints, on the console.
    assert status_prints(prog.raw) == []


def test_console_bytes_without_journal_or_metrics(tmp_path, start_peer, start_pelmo, monkeypatch):
    """Every byte of the output is one of the program's own messages, framed
    as it frames them: with neither JOURNAL_STREAM nor PELMO_METRICS_FILE
    set the console is what it always was."""
    monkeypatch.delenv("JOURNAL_STREAM", raising=False)
    monkeypatch.delenv("PELMO_METRICS_FILE", raising=False)
    names = ["a.txt", "数据报告.csv", "n" * 45]
    make_tree(tmp_path / "remote" / "data", {n: b"x" * 10 for n in names})
    peer = start_peer(root=tmp_path / "remote")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    prog = start_pelmo(task_line("fetch", peer.address, local=tmp_path / "local") +
                       task_line("refused", f"127.0.0.1:{closed}", interval="0"))
    prog.wait_done()
    prog.wait_line(re.escape(SSH_ERROR) + ".*", 30, count=2)
    prog.wait_for("a status print with all three",
                  lambda p: (s := status_prints(p.raw)) and s[-1][0] == 3, 30)
    prog.stop()

    def shown(name: str) -> bytes:
        b = name.encode()
        b = b".." + b[-38:] if len(b) > 40 else b
        return b + b" " * max(0, 40 - len(b.decode("utf-8", "replace")))
    status = b"|".join(re.escape("\r[实时状态] 已下载: ".encode()) + rb"[0-3] \| " +
                       re.escape("当前: ".encode() + shown(n)) for n in ["", *names])
    token = re.compile(b"|".join([
        status,
        rb"\n\[\d\d:\d\d:\d\d\] " + "任务启动: ".encode() + rb"(?:fetch|refused)\n",
        rb"\n\[\d\d:\d\d:\d\d\] " + "任务完成。".encode() + rb"\n",
        re.escape(f"{SSH_ERROR}dial tcp 127.0.0.1:{closed}: connect: Connection refused\n".encode()),
    ]))
    raw = prog.raw
    head = f"{BANNER}\n{RULE}\n".encode()
    assert raw.startswith(head), raw[:200]
    at = len(head)
    while at < len(raw):
        m = token.match(raw, at)
        assert m, f"foreign bytes at {at}: {raw[at:at + 200]!r}"
        at = m.end()
