"""Start-up: banner, default task file, status line with nothing to do,
task file lines turned into workers, and the interval between runs."""

import os
import re
import socket
import stat
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from harness import (BANNER_RE, PELMO_BIN, PELMO_EMULATOR, RULE, SSH_ERROR, STATUS_PREFIX, make_tree,
                     status_prints, task_line)

DEFAULT_TASKS = ("# 任务名 | 主机:端口 | 用户 | 密码 | 远程目录 | 本地目录 | 间隔 | 自动解压gz(true/false)\n"
                 "数据下载 | example.com:22 | username | changeme | /remote/data | C:\\Local\\Data | 12h | true\n"
                 ).encode()
NOTICE = "[Init] 已生成默认配置 tasks.txt。"
IDLE_STATUS = STATUS_PREFIX + "0 | 当前: ".encode() + b" " * 40


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_missing_task_file_is_written_with_notice(start_pelmo, workdir):
    prog = start_pelmo(None, umask=0)
    lines = prog.wait_for("banner, rule and notice",
                          lambda p: len(p.lines()) >= 3 and p.lines(), 10)
    assert BANNER_RE.fullmatch(lines[0]), lines[0]
    assert lines[1:3] == [RULE, NOTICE]
    assert prog.raw.startswith(f"{lines[0]}\n{RULE}\n{NOTICE}\n".encode())
    path = workdir / "tasks.txt"
    assert path.read_bytes() == DEFAULT_TASKS
    # Written as 0644 on purpose: with no umask a default-mode create would be 0666.
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o644
    # The example task is read back and started like any other.
    assert prog.wait_for("example task start", lambda p: "数据下载" in p.starts(), 10)


@pytest.mark.parametrize("content", [b"", b"# nothing to do\n", b"\n  \t\n\r\n",
                                     b"too | few | fields\n"],
                         ids=["empty", "comment", "blank-lines", "short-line"])
def test_no_tasks_shows_only_banner_and_idle_status(start_pelmo, workdir, content):
    prog = start_pelmo(content)
    prog.wait_for("six status prints", lambda p: len(status_prints(p.raw)) >= 6, 10)
    raw = prog.raw
    lines = prog.lines()
    assert len(lines) == 2 and BANNER_RE.fullmatch(lines[0]) and lines[1] == RULE, lines
    assert raw.startswith(f"{lines[0]}\n{RULE}\n".encode())
    # Nothing but status prints after the rule, each the idle one.
    rest = raw[len(f"{lines[0]}\n{RULE}\n".encode()):]
    assert rest.replace(IDLE_STATUS, b"") == b"", rest[:200]
    assert (workdir / "tasks.txt").read_bytes() == content


def test_three_tasks_start_without_waiting_for_each_other(start_peer, start_pelmo):
    # The peer never finishes a handshake, so a worker that waited for
    # another's run would not start within the test.
    peer = start_peer("stall")
    prog = start_pelmo("".join(task_line(n, peer.address) for n in ("alpha", "beta", "gamma")))
    names = prog.wait_for("three start messages", lambda p: len(p.starts()) >= 3 and p.starts(), 10)
    assert sorted(names) == ["alpha", "beta", "gamma"]
    peer.wait_event("stall_received", count=3)


def test_task_file_lines_become_workers(start_pelmo):
    host = f"127.0.0.1:{closed_port()}"
    fields = lambda name, extra="": f"{name} | {host} | u | p | /r | l | 1000h | false{extra}"
    content = "\r\n".join([
        fields("crlf"),
        "   " + fields("# indented comment"),
        fields("ninth field ignored", " | surplus"),
        "six | separators | a | b | c | d | e",
        fields("twin"),
        fields("twin"),
        "\u3000" + fields("ideographic blank") + "\u00a0",
        "|".join(["  spaced  "] + [f" {f} " for f in (host, "u", "p", "/r", "l", "1000h", "true")]),
        "",
    ]).encode()
    # An editor's byte-order mark before the format comment leaves it a comment.
    bom_line = "\ufeff" + DEFAULT_TASKS.decode().splitlines()[0] + "\n"
    prog = start_pelmo(bom_line.encode() + content)
    expected = Counter(["crlf", "ninth field ignored", "twin", "twin", "ideographic blank",
                        "spaced"])
    prog.wait_for("every task's start", lambda p: set(expected) <= set(p.starts()), 10)
    prog.settled_count()
    assert Counter(prog.starts()) == expected


def test_over_long_line_ends_reading(start_pelmo):
    host = f"127.0.0.1:{closed_port()}"
    before = task_line("before", host)
    limit = task_line("at limit " + "x" * (65535 - len(task_line("at limit ", host)) + 1), host)
    assert len(limit.encode()) == 65536  # 65535 bytes and the line feed
    too_long = task_line("too long " + "x" * 65536, host)
    prog = start_pelmo(before + limit + too_long + task_line("after", host))
    prog.wait_for("two error lines", lambda p: len(p.errors()) >= 2, 10)
    prog.settled_count()
    assert sorted(name[:8] for name in prog.starts()) == ["at limit", "before"]


@pytest.mark.parametrize("interval", ["0", "12", "12 h", "", "twelve", "-5m"])
def test_zero_or_invalid_interval_runs_again_at_once(start_pelmo, interval):
    port = closed_port()
    prog = start_pelmo(task_line("again", f"127.0.0.1:{port}", interval=interval))
    prog.wait_for("five failed runs", lambda p: len(p.errors()) >= 5, 10)
    lines = [l for l in prog.lines() if "任务启动" in l or l.startswith("[Error]")]
    # Every run announces itself, fails once, and the next follows.
    for start, error in zip(lines[0::2], lines[1::2]):
        assert start.endswith("任务启动: again") and error.startswith(SSH_ERROR), lines


def test_interval_pauses_between_runs(start_pelmo):
    prog = start_pelmo(task_line("once", f"127.0.0.1:{closed_port()}", interval="1000h"))
    prog.wait_for("the error line", lambda p: p.errors(), 10)
    for _ in range(5):
        prog.settled_count()
    assert prog.starts() == ["once"] and len(prog.errors()) == 1


def open_file_limits(pid: int) -> tuple:
    """(soft, hard) limit of open descriptors of process pid."""
    text = Path(f"/proc/{pid}/limits").read_text()
    m = re.search(r"^Max open files\s+(\d+)\s+(\d+)", text, re.M)
    assert m, text
    return int(m.group(1)), int(m.group(2))


@pytest.mark.skipif(bool(PELMO_EMULATOR) or not sys.platform.startswith("linux"),
                    reason="the descriptor limit of the Linux build")
def test_low_soft_descriptor_limit_is_raised_for_many_tasks(tmp_path, start_peer, start_pelmo):
    # A soft limit far below the tasks' sockets, as a service manager's
    # default is below a large task file's; the hard limit is pelmo's to take.
    soft, hard, tasks = 16, 4096, 40
    started = tmp_path / "pelmo-low-limit"
    started.write_text(f"#!/bin/sh\nexec prlimit --nofile={soft}:{hard} {PELMO_BIN}\n")
    started.chmod(0o755)
    remote = tmp_path / "remote"
    make_tree(remote / "data", {"a.bin": os.urandom(100_000), "sub": {"b.txt": b"b\n"}})
    # The first megabyte is served slowly, so that the tasks' connections
    # are open at the same time.
    peer = start_peer(root=remote, trickle=1_000_000)
    prog = start_pelmo("".join(task_line(f"t{i}", peer.address, local=tmp_path / f"local{i}")
                               for i in range(tasks)), binary=started)
    prog.wait_for("the banner", lambda p: p.lines(), 10)
    assert open_file_limits(prog.proc.pid) == (hard, hard)
    prog.wait_done(tasks, timeout=120)
    assert not prog.errors()
    for i in range(tasks):
        assert (tmp_path / f"local{i}" / "sub" / "b.txt").read_bytes() == b"b\n"


@pytest.mark.parametrize("arg", ["--help", "--version"])
def test_help_and_version_alone_answer_and_touch_nothing(workdir, arg):
    r = subprocess.run([*PELMO_EMULATOR, str(PELMO_BIN), arg], cwd=workdir, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r
    if arg == "--version":
        assert r.stdout == b"pelmo 1.0.0\n"
    else:
        assert r.stdout.startswith(b"Usage: pelmo\n") and b"--version" in r.stdout and b"tasks.txt" in r.stdout
    assert r.stderr == b""
    # No default task file, nothing else in the folder it was started in.
    assert os.listdir(workdir) == []


@pytest.mark.parametrize("args", [["--help", "--version"], ["--version", "x"], ["-h"], ["--help=1"],
                                  ["help"], ["--VERSION"]], ids=" ".join)
def test_other_arguments_are_ignored(start_pelmo, workdir, args):
    prog = start_pelmo(None, args=args)
    lines = prog.wait_for("banner, rule and notice", lambda p: len(p.lines()) >= 3 and p.lines(), 10)
    assert BANNER_RE.fullmatch(lines[0]) and lines[1:3] == [RULE, NOTICE], lines
    assert (workdir / "tasks.txt").read_bytes() == DEFAULT_TASKS
    assert prog.proc.poll() is None
