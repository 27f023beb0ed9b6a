"""README's recipe for reading pelmo's output in the journal: every run and
error line, no status prints. The journal is played by splitting a stream
as journald splits a service's output (an entry per line feed, and one more
cut after LineMax bytes), printed as `journalctl -o cat` prints it; the
recipe runs from README's own text with journalctl replaced by that."""

import re
import subprocess
from pathlib import Path

import pytest

from harness import PELMO_EMULATOR, REPO, logical_lines, make_tree, task_line

LINE_MAX = 48 * 1024  # journald's default LineMax=
JOURNALCTL = "journalctl -u pelmo -a -o cat"


def readme_recipe() -> str:
    blocks = re.findall(r"```sh\n(.*?)```", (REPO / "README.md").read_text(), re.S)
    found = [b for b in blocks if JOURNALCTL in b]
    assert len(found) == 1, "README has no single journal recipe"
    return found[0]


def journal(raw: bytes, line_max: int = LINE_MAX) -> bytes:
    """What journalctl -o cat prints of a service that wrote raw."""
    lines = raw.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    entries = []
    for line in lines:
        entries += [line[i:i + line_max] for i in range(0, len(line), line_max)] or [b""]
    return b"".join(e + b"\n" for e in entries)


def read_with_recipe(raw: bytes, tmp_path: Path, line_max: int = LINE_MAX) -> list:
    recorded = tmp_path / "journal.txt"
    recorded.write_bytes(journal(raw, line_max))
    command = readme_recipe().replace(JOURNALCTL, f"cat '{recorded}'")
    r = subprocess.run(["bash", "-o", "pipefail", "-c", command], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode("utf-8", "replace").splitlines()


def status(count: int, name: bytes) -> bytes:
    """One status print as pelmo makes it: the name cut to 40 bytes, padded
    to 40 characters (an invalid byte counts as one)."""
    if len(name) > 40:
        name = b".." + name[-38:]
    width = len(name.decode("utf-8", "replace"))
    return "\r[实时状态] 已下载: {} | 当前: ".format(count).encode() + name + b" " * max(0, 40 - width)


ERR = "[Error] SSH 连接失败: dial 127.0.0.1:1: connection refused".encode()

# A stream, and the lines the recipe must show of it.
CASES = {
    "error after a short name": (
        status(0, b"") + status(3, b"a.txt") + ERR + b"\n" + status(3, b"a.txt"),
        [ERR.decode()]),
    "error after a name of 40 bytes": (
        status(9, b"x" * 40) + ERR + b"\n", [ERR.decode()]),
    # ".." and the last 38 bytes: the cut falls inside a character.
    "error after a cut Chinese name": (
        status(12, "数据报告".encode() * 5) + ERR + b"\n", [ERR.decode()]),
    # A server's name cannot make a line of its own.
    "a name that reads like an error": (
        status(1, b"[Error] fake") + status(1, b"[Error] fake") + ERR + b"\n", [ERR.decode()]),
    "run messages between prints": (
        b"pelmo v1.0.0 | banner\n" + b"-" * 50 + b"\n" + status(0, b"") +
        "\n[14:00:00] 任务启动: t\n".encode() + status(0, b"") + ERR + b"\n" + status(0, b"") +
        "\n[14:00:01] 任务完成。\n".encode() + status(1, b"f"),
        ["pelmo v1.0.0 | banner", "-" * 50, "[14:00:00] 任务启动: t", ERR.decode(), "[14:00:01] 任务完成。"]),
}


@pytest.mark.parametrize("raw,shown", CASES.values(), ids=CASES.keys())
def test_recipe_shows_every_error_and_no_status(tmp_path, raw, shown):
    assert read_with_recipe(raw, tmp_path) == shown


def test_recipe_past_the_journals_line_limit(tmp_path):
    # Minutes of status prints alone, then an error: the journal cuts the
    # entry on the way. The error comes whole; what else shows are the
    # pieces of the prints cut there, one a cut at most.
    prints = b"".join(status(5, f"file-{i % 97}.csv".encode()) for i in range(3000))
    raw = prints + ERR + b"\n" + prints + ERR + b"\n"
    lines = read_with_recipe(raw, tmp_path)
    assert lines.count(ERR.decode()) == 2
    cuts = sum(len(part) // LINE_MAX for part in raw.split(b"\n"))
    assert cuts >= 4
    strays = [line for line in lines if line != ERR.decode()]
    assert len(strays) <= cuts and all("Error" not in s for s in strays), strays


@pytest.mark.skipif(bool(PELMO_EMULATOR), reason="the journal recipe reads the Linux build's output")
def test_recipe_on_pelmos_own_output(tmp_path, start_peer, start_pelmo, make_key):
    # One task mirroring files with long Chinese names (the status shows
    # them cut), one failing every second on a server whose key is not
    # listed: its error lines come after status prints made during the
    # handshake.
    remote = tmp_path / "remote"
    make_tree(remote / "data", {f"{'季度数据报告' * 3}-{i}.csv": b"x" * 1000 for i in range(20)})
    peer = start_peer(root=remote)
    stranger = start_peer(known=False, key=make_key())
    tasks = (task_line("mirror", peer.address, local=tmp_path / "local") +
             task_line("stranger", stranger.address, interval="0"))
    prog = start_pelmo(tasks)
    prog.wait_done()
    after_status = re.compile(re.escape("\r[实时状态]".encode()) + rb"[^\r\n]*\[Error\] ")
    prog.wait_for("an error line right after a status print", lambda p: after_status.search(p.raw), 60)
    prog.stop()
    raw = prog.raw
    assert read_with_recipe(raw, tmp_path) == logical_lines(raw)
