"""The metrics file (PELMO_METRICS_FILE) read by real consumers, Prometheus'
own `promtool check metrics` and the Python client's parser, after runs
that fetch, fail to connect, fail to start SFTP, miss their folder, hit a
folder that cannot be listed, a name that cannot be stored, a read-only
local folder and a full disk: its figures are what happened. A metrics
folder that stalls holds up no task."""

import os
import re
import shutil
import socket
import subprocess
import time

import pytest

from harness import PELMO_EMULATOR, SSH_ERROR, make_tree, task_line
from mountns import need_namespaces, wrapper

PROMTOOL = shutil.which("promtool")
parser = pytest.importorskip("prometheus_client.parser")
OUTCOMES = ("complete", "cut_short", "connect_failed", "sftp_failed")
REASONS = ("listing_failed", "local_write_failed", "name_not_storable", "case_twin")


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def samples(text: str) -> dict:
    """{(name, ((label, value), ...)): value} as the client library reads it."""
    out = {}
    for family in parser.text_string_to_metric_families(text):
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            assert key not in out, f"series {key} twice"
            out[key] = s.value
    return out


def promtool_check(text: str):
    if PROMTOOL is None:
        pytest.fail("promtool missing (Debian's prometheus package; scripts/install-deps.sh installs it)")
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), capture_output=True, timeout=60)
    assert r.returncode == 0, (r.stdout + r.stderr).decode()
    assert r.stdout.strip() == b"" and r.stderr.strip() == b"", (r.stdout + r.stderr).decode()


class Figures:
    def __init__(self, text):
        self.text = text
        self.s = samples(text)

    def get(self, name, task=None, host=None, **labels):
        want = dict(labels)
        if task is not None:
            want.update(task=task, host=host)
        return self.s.get((name, tuple(sorted(want.items()))))

    def runs(self, task, host, outcome):
        return self.get("pelmo_runs_total", task, host, outcome=outcome)

    def skipped(self, task, host, reason):
        return self.get("pelmo_skipped_total", task, host, reason=reason)


def wait_figures(path, what, predicate, timeout=60) -> Figures:
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        if path.is_file():
            last = Figures(path.read_text())
            if predicate(last):
                return last
        time.sleep(0.2)
    raise AssertionError(f"no metrics file with {what} within {timeout} s:\n{last.text if last else '(none)'}")


def test_figures_match_the_runs(tmp_path, workdir, start_peer, start_pelmo, monkeypatch):
    need_namespaces()
    remote = tmp_path / "remote"
    make_tree(remote / "data", {"a.txt": b"a" * 1000, "sub": {"b.bin": b"b" * 5000},
                                "denied": {"c.txt": b"c"}, "x\\y.txt": b"no place for it"})
    make_tree(remote / "big", {"big.bin": os.urandom(300_000)})
    peer = start_peer(root=remote, deny=["/data/denied"])
    no_sftp = start_peer(mode="no-sftp")
    refused = f"127.0.0.1:{closed_port()}"
    ro, full = tmp_path / "ro", tmp_path / "full"
    ro.mkdir()
    full.mkdir()
    metrics = tmp_path / "metrics" / "pelmo.prom"
    metrics.parent.mkdir()
    monkeypatch.setenv("PELMO_METRICS_FILE", str(metrics))
    tasks = (task_line("fetch", peer.address, local=tmp_path / "local") +
             task_line("refused", refused, interval="1d") +
             task_line("nosftp", no_sftp.address) +
             task_line("missing", peer.address, remote="/nope", local=tmp_path / "l2") +
             task_line("readonly", peer.address, remote="/data/sub", local=ro) +
             task_line("full", peer.address, remote="/big", local=full) +
             "seven | fields | only | a | b | c | d\n" +
             "full－width｜separators｜u｜p｜/r｜l｜1h｜false\n")
    mounts = [f"mount --bind '{ro}' '{ro}'", f"mount -o remount,bind,ro '{ro}'",
              f"mount -t tmpfs -o size=64k tmpfs '{full}'"]
    prog = start_pelmo(tasks, binary=wrapper(tmp_path / "mounts.sh", mounts))
    names = {"fetch": peer.address, "refused": refused, "nosftp": no_sftp.address,
             "missing": peer.address, "readonly": peer.address, "full": peer.address}

    def all_ran(f):
        return all(sum(f.runs(t, h, o) or 0 for o in OUTCOMES) >= 1 for t, h in names.items())
    f = wait_figures(metrics, "a run of every task", all_ran)
    prog.stop()
    promtool_check(f.text)
    # Only the refused task runs again (at once: its interval is not read).
    for task, outcome in (("fetch", "complete"), ("nosftp", "sftp_failed"), ("missing", "cut_short"),
                          ("readonly", "complete"), ("full", "complete")):
        h = names[task]
        assert [f.runs(task, h, o) for o in OUTCOMES] == [float(o == outcome) for o in OUTCOMES], (task, f.text)
        assert f.get("pelmo_last_run_outcome", task, h, outcome=outcome) == 1.0
    assert f.runs("refused", refused, "connect_failed") >= 1
    assert f.get("pelmo_last_run_outcome", "refused", refused, outcome="connect_failed") == 1.0

    p = peer.address
    assert f.get("pelmo_files_fetched_total", "fetch", p) == 2
    assert f.get("pelmo_bytes_fetched_total", "fetch", p) == 6000
    assert [f.skipped("fetch", p, r) for r in REASONS] == [1, 0, 1, 0], f.text
    assert f.get("pelmo_files_fetched_total", "readonly", p) == 0
    assert f.skipped("readonly", p, "local_write_failed") == 1
    assert f.get("pelmo_files_fetched_total", "full", p) == 0
    assert f.skipped("full", p, "local_write_failed") == 1
    for task in ("refused", "nosftp", "missing"):
        h = names[task]
        assert [f.skipped(task, h, r) for r in REASONS] == [0, 0, 0, 0], (task, f.text)
        assert f.get("pelmo_files_fetched_total", task, h) == 0

    assert f.get("pelmo_task_file_malformed_lines") == 2
    assert f.get("pelmo_task_file_unread_intervals") == 1
    start = f.get("pelmo_start_timestamp_seconds")
    assert abs(start - time.time()) < 600
    fetch_end = f.get("pelmo_last_run_end_timestamp_seconds", "fetch", p)
    assert start <= f.get("pelmo_last_run_start_timestamp_seconds", "fetch", p) <= fetch_end
    assert f.get("pelmo_last_complete_run_timestamp_seconds", "fetch", p) == fetch_end
    # Never completed: counted from the start.
    assert f.get("pelmo_last_complete_run_timestamp_seconds", "nosftp", no_sftp.address) == start
    assert f.get("pelmo_task_interval_seconds", "fetch", p) == 1000 * 3600
    assert f.get("pelmo_task_interval_seconds", "refused", refused) == 0
    assert "secret" not in f.text and "tester" not in f.text
    assert (tmp_path / "local" / "sub" / "b.bin").stat().st_size == 5000
    assert not (metrics.parent / "pelmo.prom.tmp").exists()
    assert metrics.stat().st_mode & 0o777 == 0o644


@pytest.mark.skipif(bool(PELMO_EMULATOR), reason="a FIFO stalls the writer on Linux")
def test_stalled_metrics_folder_holds_no_task(tmp_path, start_peer, start_pelmo, monkeypatch):
    """The file the metrics are written to first is a FIFO nobody reads: the
    metrics writer waits in its open for as long as that lasts, the task
    runs on. Read once, the writer goes on and the file shows the runs."""
    make_tree(tmp_path / "remote" / "data", {"a.txt": b"a"})
    peer = start_peer(root=tmp_path / "remote")
    metrics = tmp_path / "metrics" / "pelmo.prom"
    metrics.parent.mkdir()
    fifo = metrics.parent / "pelmo.prom.tmp"
    os.mkfifo(fifo)
    monkeypatch.setenv("PELMO_METRICS_FILE", str(metrics))
    prog = start_pelmo(task_line("busy", peer.address, local=tmp_path / "local", interval="0"))
    prog.wait_done(count=5, timeout=60)
    assert not metrics.exists()
    # Let the first write through: its text went into the FIFO.
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    first = b""
    deadline = time.monotonic() + 30
    while not metrics.exists() and time.monotonic() < deadline:
        try:
            first += os.read(fd, 65536)
        except BlockingIOError:
            time.sleep(0.05)
    while chunk := os.read(fd, 65536):  # what came before the rename; then its end
        first += chunk
    os.close(fd)
    assert b"pelmo_start_timestamp_seconds" in first
    done = prog.completions()
    f = wait_figures(metrics, "the runs since", lambda f: metrics.is_file() and
                     (f.runs("busy", peer.address, "complete") or 0) >= done, 30)
    prog.stop()
    promtool_check(f.text)


def test_case_twins_and_a_failed_login_counted(tmp_path, start_peer, start_pelmo, monkeypatch):
    """Also the Windows build's: names that differ only in case count as
    twins where the local side ignores case, never elsewhere."""
    make_tree(tmp_path / "remote" / "data", {"Report.txt": b"1" * 10, "report.TXT": b"2" * 10, "z.txt": b"z"})
    peer = start_peer(root=tmp_path / "remote")
    wrong = start_peer(root=tmp_path / "remote", password="other")
    metrics = tmp_path / "metrics" / "pelmo.prom"
    metrics.parent.mkdir()
    monkeypatch.setenv("PELMO_METRICS_FILE", str(metrics))
    prog = start_pelmo(task_line("twins", peer.address, local="local") +
                       task_line("login", wrong.address, local="local2"))
    prog.wait_done()
    prog.wait_line(re.escape(SSH_ERROR) + ".*", 30)
    f = wait_figures(metrics, "both runs", lambda f: (f.runs("twins", peer.address, "complete") or 0) >= 1
                     and (f.runs("login", wrong.address, "connect_failed") or 0) >= 1)
    prog.stop()
    promtool_check(f.text)
    windows = bool(PELMO_EMULATOR)
    assert f.skipped("twins", peer.address, "case_twin") == (1 if windows else 0), f.text
    assert f.get("pelmo_files_fetched_total", "twins", peer.address) == (2 if windows else 3)
    want_bytes = 11 if windows else 21
    assert f.get("pelmo_bytes_fetched_total", "twins", peer.address) == want_bytes
