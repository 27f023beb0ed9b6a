"""pelmo.exe under wine: Windows local paths, files held open by other
programs, the task file, and what the console and a pipe receive. Run by
scripts/test-windows.sh with PELMO_BIN and PELMO_EMULATOR set."""

import os
import re
import shutil
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from harness import (BANNER_RE, PELMO_BIN, PELMO_EMULATOR, REPO, RULE, logical_lines, make_tree,
                     noise, read_tree, status_prints, task_line)

pytestmark = pytest.mark.skipif(not PELMO_EMULATOR,
                                reason="needs pelmo.exe under wine (scripts/test-windows.sh)")

HOLD_OPEN = PELMO_BIN.parent / "hold_open.exe"
LINUX_BIN = REPO / "build" / "pelmo"
BLOCK = 32768


def win(path: Path) -> str:
    """The wine drive path of a Unix path: "/" is Z:."""
    return "Z:" + str(path).replace("/", "\\")


def sample_tree() -> dict:
    return {
        "empty.bin": b"",
        "one.bin": b"1",
        "block.bin": noise(BLOCK + 1, 5),
        "big.bin": noise(64 * BLOCK + 1, 6),
        "数据 报告.csv": b"a,b\n1,2\n",
        "sub": {"deeper": {"x.txt": b"x" * 5000}, "empty-dir": {}},
    }


def one_run(start_peer, start_pelmo, remote_root, local, ungzip="false") -> int:
    peer = start_peer(root=remote_root)
    prog = start_pelmo(task_line("win", peer.address, local=local, ungzip=ungzip))
    prog.wait_done(timeout=60)
    count = prog.settled_count()
    assert not prog.errors()
    prog.stop()
    return count


@pytest.fixture
def drive_c_dir():
    """A fresh folder on wine's drive C:, as (Windows path, Unix path)."""
    name = f"pelmo-e2e-{uuid.uuid4().hex[:8]}"
    unix = Path(os.environ["WINEPREFIX"]) / "drive_c" / name
    yield f"C:\\{name}", unix
    shutil.rmtree(unix, ignore_errors=True)


@pytest.mark.parametrize("form", ["drive-backslashes", "drive-slashes", "drive-c", "relative",
                                  "long"])
def test_mirror_byte_exact_into_windows_paths(tmp_path, workdir, start_peer, start_pelmo,
                                              drive_c_dir, form):
    tree = sample_tree()
    make_tree(tmp_path / "remote" / "data", tree)
    if form == "drive-backslashes":
        local, where = win(tmp_path / "local"), tmp_path / "local"
    elif form == "drive-slashes":
        local, where = "Z:" + str(tmp_path / "local") + "/", tmp_path / "local"
    elif form == "drive-c":
        local, where = drive_c_dir[0] + "\\mirror", drive_c_dir[1] / "mirror"
    elif form == "relative":
        local, where = "mirror\\here", workdir / "mirror" / "here"
    else:
        # Every file ends up at 300+ bytes, beyond what plain Win32 paths take.
        where = tmp_path / "long"
        for i in range(6):
            where = where / (chr(ord("a") + i) * 50)
        local = win(where)
        assert len(local) + len("\\sub\\deeper\\x.txt") > 300
    assert one_run(start_peer, start_pelmo, tmp_path / "remote", local) == 6
    assert read_tree(where) == read_tree(tmp_path / "remote" / "data")


def test_gzip_unpacked_at_a_long_path(tmp_path, start_peer, start_pelmo):
    import gzip
    where = tmp_path / ("g" * 120) / ("h" * 120)
    make_tree(tmp_path / "remote" / "data", {"report.csv.gz": gzip.compress(b"1,2\n" * 1000, mtime=0)})
    assert one_run(start_peer, start_pelmo, tmp_path / "remote", win(where), ungzip="true") == 1
    assert read_tree(where) == {"report.csv": b"1,2\n" * 1000}


class Holder:
    """hold_open.exe keeping a file open, by default without write sharing."""

    def __init__(self, path: Path, share="read"):
        self.proc = subprocess.Popen([*PELMO_EMULATOR, str(HOLD_OPEN), win(path), share],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        assert line.strip() == b"held", line

    def release(self):
        self.proc.stdin.close()
        assert self.proc.wait(20) == 0


def test_file_held_open_elsewhere_is_skipped_then_fetched(tmp_path, start_peer, start_pelmo):
    remote = tmp_path / "remote"
    make_tree(remote / "data", {"held.bin": noise(70_000, 1), "free.bin": noise(1000, 2)})
    local = tmp_path / "local"
    make_tree(local, {"held.bin": b"stale"})
    holder = Holder(local / "held.bin")
    try:
        peer = start_peer(root=remote)
        prog = start_pelmo(task_line("held", peer.address, local=win(local), interval="2s"))
        prog.wait_done()
        assert prog.settled_count() == 1
        assert (local / "held.bin").read_bytes() == b"stale"
        assert (local / "free.bin").read_bytes() == noise(1000, 2)
    finally:
        holder.release()
    # The next run of the same process takes it.
    prog.wait_done(count=3, timeout=30)
    assert prog.settled_count() == 2
    assert read_tree(local) == read_tree(remote / "data")
    assert not prog.errors()


def test_gzip_that_could_not_be_removed_is_unpacked_again_next_run(tmp_path, start_peer,
                                                                    start_pelmo):
    import gzip
    content = b"1,2\n" * 20_000
    packed = gzip.compress(content, mtime=0)
    remote = tmp_path / "remote"
    make_tree(remote / "data", {"report.csv.gz": packed})
    local = tmp_path / "local"
    make_tree(local, {"report.csv.gz": b"stale"})
    # Written and read freely, but not deleted: the .gz is fetched and
    # unpacked, and stays whole beside its output.
    holder = Holder(local / "report.csv.gz", "readwrite")
    try:
        peer = start_peer(root=remote)
        prog = start_pelmo(task_line("kept", peer.address, local=win(local), ungzip="true",
                                     interval="2s"))
        prog.wait_done()
        assert prog.settled_count() == 1
        assert read_tree(local) == {"report.csv.gz": packed, "report.csv": content}
    finally:
        holder.release()
    # Same size as the remote one, yet fetched and unpacked again (the run
    # after the first may still have found it held; the one after that not).
    prog.wait_done(count=3, timeout=30)
    assert prog.settled_count() == 3
    assert read_tree(local) == {"report.csv": content}
    assert not prog.errors()


@pytest.mark.parametrize("content", [b"", b"# mine\r\n", b"x | y\n" * 3],
                         ids=["empty", "crlf-comment", "short-lines"])
def test_existing_task_file_never_rewritten(start_pelmo, workdir, content):
    prog = start_pelmo(content)
    prog.wait_for("four status prints", lambda p: len(status_prints(p.raw)) >= 4, 20)
    prog.stop()
    assert (workdir / "tasks.txt").read_bytes() == content
    assert b"[Init]" not in prog.raw


def masked(raw: bytes) -> list:
    return [re.sub(r"^\[\d\d:\d\d:\d\d\]", "[T]", line) for line in logical_lines(raw)]


def collect(cmd, workdir: Path, enough) -> bytes:
    """Standard output of `cmd` in `workdir` until enough(raw) holds."""
    with open(workdir.parent / "collect-stderr.log", "ab") as err:
        proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err)
        raw = b""
        deadline = time.monotonic() + 30
        try:
            os.set_blocking(proc.stdout.fileno(), False)
            while not enough(raw) and time.monotonic() < deadline:
                chunk = proc.stdout.read()
                if chunk:
                    raw += chunk
                else:
                    time.sleep(0.05)
        finally:
            proc.terminate()
            proc.wait(5)
    assert enough(raw), raw[-500:]
    return raw


@pytest.mark.skipif(not LINUX_BIN.is_file(), reason="needs the Linux build in build/pelmo")
def test_pipe_gets_the_same_bytes_as_on_linux(tmp_path, start_peer, make_key):
    """Banner, notice, status prints, run messages and an error line: the
    same bytes from both builds, carriage returns and all, no CR LF."""
    make_tree(tmp_path / "remote" / "data", {"a.txt": b"a", "数据.csv": b"1,2\n"})
    good = start_peer(root=tmp_path / "remote", known=False)
    stranger = start_peer(root=tmp_path / "remote", known=False, key=make_key())
    outputs, first = {}, {}
    for name, cmd in (("linux", [str(LINUX_BIN)]), ("windows", [*PELMO_EMULATOR, str(PELMO_BIN)])):
        work = tmp_path / name
        work.mkdir()
        (work / "known_hosts").write_text(good.key.known_hosts_line(good.port))
        # The first start writes the default task file and its notice.
        first[name] = collect(cmd, work, lambda raw: len(logical_lines(raw)) >= 3)
        first[name + "-tasks"] = (work / "tasks.txt").read_bytes()
        (work / "tasks.txt").write_text(
            task_line("好", good.address, local="local") +
            task_line("坏", stranger.address, local="local2"))
        outputs[name] = collect(cmd, work, lambda raw: "任务完成".encode() in raw
                                and b"[Error]" in raw and status_prints(raw)
                                and status_prints(raw)[-1][0] == 2)
        assert read_tree(work / "local") == read_tree(tmp_path / "remote" / "data")
    assert logical_lines(first["windows"])[:3] == logical_lines(first["linux"])[:3]
    head = "\n".join(logical_lines(first["linux"])[:3]).encode() + b"\n"
    assert first["windows"].startswith(head) and first["linux"].startswith(head)
    assert first["windows-tasks"] == first["linux-tasks"]
    lin, winr = outputs["linux"], outputs["windows"]
    assert b"\r\n" not in winr and b"\r\n" not in first["windows"]
    assert sorted(masked(winr)) == sorted(masked(lin))
    for pick in (0, -1):
        assert status_prints(winr)[pick] == status_prints(lin)[pick]


def tmux(sock: str, *args) -> str:
    return subprocess.run(["tmux", "-L", sock, *args], check=True, capture_output=True,
                          text=True, env=dict(os.environ, LANG="C.UTF-8")).stdout


def test_console_shows_the_chinese_texts(workdir):
    """In a terminal standard output is a console: the text goes out as
    UTF-16, so it shows right although wine's console code page is not
    UTF-8, and the status line is rewritten in place."""
    (workdir / "tasks.txt").write_bytes(b"# nothing to do\n")
    sock = f"pelmo-e2e-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    command = (f"cd '{workdir}' && exec env LANG=C.UTF-8 {' '.join(PELMO_EMULATOR)} '{PELMO_BIN}'")
    tmux(sock, "new-session", "-d", "-x", "120", "-y", "20", command)
    try:
        deadline = time.monotonic() + 30
        screen = ""
        while time.monotonic() < deadline:
            screen = tmux(sock, "capture-pane", "-p")
            if "[实时状态]" in screen:
                break
            time.sleep(0.2)
        lines = [line.rstrip() for line in screen.splitlines() if line.strip()]
        assert BANNER_RE.fullmatch(lines[0]), screen
        assert lines[1] == RULE, screen
        assert lines[2] == "[实时状态] 已下载: 0 | 当前:", screen
        # Several prints later still one status line.
        time.sleep(1)
        again = [line.rstrip() for line in tmux(sock, "capture-pane", "-p").splitlines()
                 if line.strip()]
        assert again == lines
    finally:
        subprocess.run(["tmux", "-L", sock, "kill-server"], capture_output=True)


@pytest.mark.parametrize("tz", ["Asia/Shanghai", "America/New_York"])
def test_run_messages_carry_local_time(start_pelmo, monkeypatch, tz):
    import datetime
    import socket
    from zoneinfo import ZoneInfo
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    monkeypatch.setenv("TZ", tz)  # wine takes the time zone from the environment
    zone = ZoneInfo(tz)
    before = datetime.datetime.now(zone)
    prog = start_pelmo(task_line("tz", f"127.0.0.1:{closed}"))
    [line] = prog.wait_line(r"\[\d\d:\d\d:\d\d\] 任务启动: tz")
    after = datetime.datetime.now(zone)
    shown = datetime.time.fromisoformat(line[1:9])
    assert before.time().replace(microsecond=0) <= shown <= after.time() or before.date() != after.date(), \
        (line, before, after)


CONSOLE_MODE = PELMO_BIN.parent / "console_mode.exe"
RUN_DETACHED = PELMO_BIN.parent / "run_detached.exe"
QUICK_EDIT, EXTENDED_FLAGS = 0x40, 0x80


def test_quick_edit_switched_off_in_the_console(tmp_path, workdir):
    """A click in the window must not freeze the output: QuickEdit goes off
    at start, the other input flags stay, and it stays off after pelmo."""
    (workdir / "tasks.txt").write_bytes(b"# nothing to do\n")
    report = tmp_path / "modes.txt"
    sock = f"pelmo-e2e-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    command = (f"cd '{workdir}' && exec {' '.join(PELMO_EMULATOR)} '{CONSOLE_MODE}' "
               f"'{win(report)}' '{win(PELMO_BIN)}'")
    tmux(sock, "new-session", "-d", "-x", "120", "-y", "20", command)
    try:
        deadline = time.monotonic() + 60
        while not report.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
    finally:
        subprocess.run(["tmux", "-L", sock, "kill-server"], capture_output=True)
    before, running, ended = (int(m, 16) for m in report.read_text().split())
    assert before & QUICK_EDIT and before & EXTENDED_FLAGS, hex(before)
    assert running == before & ~QUICK_EDIT, (hex(before), hex(running))
    assert ended == running, hex(ended)


@pytest.mark.parametrize("output", ["file", "nul", "none"])
def test_output_no_console_mirrors_as_ever(tmp_path, workdir, start_peer, output):
    """Standard output a file, the NUL device, or no handle at all with no
    console (a scheduled task without a logged-on user): the task runs."""
    make_tree(tmp_path / "remote" / "data", {"a.txt": b"a", "数据.csv": b"1,2\n"})
    peer = start_peer(root=tmp_path / "remote")
    (workdir / "tasks.txt").write_text(task_line("quiet", peer.address, local="local"))
    log = tmp_path / "out.log"
    with open(log, "wb") as out:
        if output == "file":
            proc = subprocess.Popen([*PELMO_EMULATOR, str(PELMO_BIN)], cwd=workdir,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 30
                while "任务完成".encode() not in log.read_bytes() and time.monotonic() < deadline:
                    time.sleep(0.2)
            finally:
                proc.terminate()
                proc.wait(10)
            lines = logical_lines(log.read_bytes())
            assert BANNER_RE.fullmatch(lines[0]) and lines[1] == RULE, lines
            assert [l for l in lines if "任务" in l][-1].endswith("任务完成。"), lines
        else:
            said = subprocess.run([*PELMO_EMULATOR, str(RUN_DETACHED), "8", output, win(PELMO_BIN)],
                                  cwd=workdir, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=60).stdout
            assert said.strip() == b"running", said
    assert read_tree(workdir / "local") == read_tree(tmp_path / "remote" / "data")
