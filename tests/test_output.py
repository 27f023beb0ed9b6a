"""An output nobody reads holds up no task: standard output a pipe shrunk
to one page and left unread while tasks run. What was held is written
whole and in order once it flows again, within a bound in memory, and the
lines the bound cost are counted. And a task that fails at once does not
spin at interval 0."""

import re
import socket
import time
from pathlib import Path

from harness import (BANNER_RE, DONE_RE, PELMO_EMULATOR, RULE, SSH_ERROR, START_RE, framing_faults,
                     make_tree, status_prints, task_line)

PAGE = 4096
LOST_RE = re.compile(r"\[Error\] 输出受阻，丢弃了 (\d+) 行")
# Held lines may take 1 MiB (platform/output_queue.h); the rest is the
# allocator's slack around it (the more threads, the more of it). Wine's
# own memory moves by a few MiB under this load with the output flowing,
# and its heap keeps more of what the held lines freed.
HELD_BOUND = 1 << 20
MARGIN = (12 if PELMO_EMULATOR else 4) << 20
STALL_SECONDS = 120


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_stalled(prog, timeout=60):
    """Until the pipe is full: the next message no longer fits, so what sits
    in it stops growing although a status print comes every 200 ms."""
    deadline = time.monotonic() + timeout
    last = -1
    while (now := prog.unread_bytes()) != last or now < PAGE // 2:
        assert prog.proc.poll() is None, "program ended"
        assert time.monotonic() < deadline, f"pipe never filled ({now} bytes)"
        last = now
        time.sleep(1)


def wait_file(path: Path, timeout: float) -> float:
    """Seconds until `path` exists (an AssertionError after `timeout`)."""
    start = time.monotonic()
    while not path.exists():
        assert time.monotonic() - start < timeout, f"{path.name} not fetched within {timeout} s"
        time.sleep(0.05)
    return time.monotonic() - start


def clock(line: str) -> int:
    h, m, s = map(int, line[1:9].split(":"))
    return h * 3600 + m * 60 + s


def check_whole_and_in_order(lines, names) -> list:
    """Every line one of the program's whole messages and the run messages
    in the order they were made; returns their kinds ("start", "done",
    "lost") in order."""
    assert BANNER_RE.fullmatch(lines[0]) and lines[1] == RULE, lines[:2]
    kinds, times = [], []
    for line in lines[2:]:
        if LOST_RE.fullmatch(line):
            kinds.append("lost")
            continue
        start = START_RE.fullmatch(line)
        if start:
            assert start.group(1) in names, f"torn start line {line[:80]!r}"
        else:
            assert DONE_RE.fullmatch(line), f"torn or foreign line {line[:80]!r}"
        kinds.append("start" if start else "done")
        times.append(clock(line))
    # A run across midnight would wrap the clock once.
    wraps = sum(1 for a, b in zip(times, times[1:]) if b < a)
    assert wraps == 0 or (wraps == 1 and times[0] > 23 * 3600), "run lines out of order"
    return kinds


def test_unread_output_holds_no_task_back(tmp_path, start_peer, start_pelmo):
    remote = tmp_path / "remote" / "data"
    make_tree(remote, {"first.txt": b"1"})
    local = tmp_path / "local"
    peer = start_peer(root=tmp_path / "remote")
    prog = start_pelmo(task_line("st", peer.address, local=local, interval="1s"), pipe_size=PAGE)
    prog.hold_output()
    wait_file(local / "first.txt", 30)
    wait_stalled(prog)
    stalled = time.monotonic()
    # Files put on the server while nothing reads the output still come.
    arrivals = []
    for name in ("during.txt", "later.txt"):
        (remote / name).write_bytes(b"x")
        arrivals.append(wait_file(local / name, 10))
        time.sleep(10)
    time.sleep(max(0.0, 30 - (time.monotonic() - stalled)))
    assert prog.unread_bytes() >= PAGE // 2, "the output flowed meanwhile"
    prog.release_output()
    prog.wait_for("the runs made while stalled", lambda p: p.completions() >= 20, 30)
    prog.settled_count()
    lines = prog.lines()
    print(f"arrival with output stalled: {arrivals} s; runs shown {prog.completions()}")
    assert all(a < 5 for a in arrivals), arrivals
    kinds = check_whole_and_in_order(lines, {"st"})
    assert set(kinds[0::2]) == {"start"} and set(kinds[1::2]) == {"done"}, kinds
    # Thirty seconds of one task stay far below the bound: nothing lost.
    assert not [l for l in lines if LOST_RE.fullmatch(l)]
    assert not framing_faults(prog.raw)
    counts = [c for c, _ in status_prints(prog.raw)]
    assert counts == sorted(counts) and counts[-1] == 3


def rss_kib(pid: int) -> dict:
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            fields[key] = int(value.split()[0])
    return fields


def test_long_stall_of_many_tasks_stays_within_the_bound(tmp_path, start_pelmo):
    # Servers that refuse at once keep the load on the output alone, so
    # that what the memory shows is what the held lines take; long names
    # make long start lines, and the bound is passed within seconds.
    host = f"127.0.0.1:{closed_port()}"
    names = [f"t{i:02d}-" + "名" * 1000 for i in range(50)]
    prog = start_pelmo("".join(task_line(n, host, interval="0") for n in names), pipe_size=PAGE)
    prog.wait_for("every task's first run", lambda p: len(set(p.starts())) == 50, 60)
    prog.wait_for("two runs of each", lambda p: len(p.errors()) >= 100, 60)
    before = rss_kib(prog.proc.pid)
    prog.hold_output()
    wait_stalled(prog)
    peak = 0
    deadline = time.monotonic() + STALL_SECONDS
    while time.monotonic() < deadline:
        peak = max(peak, rss_kib(prog.proc.pid)["VmRSS"])
        time.sleep(0.5)
    after = rss_kib(prog.proc.pid)
    print(f"RSS before stall {before['VmRSS']} KiB, peak while stalled {peak} KiB, "
          f"VmHWM {after['VmHWM']} KiB")
    assert peak - before["VmRSS"] < (HELD_BOUND + MARGIN) // 1024, (before, peak)
    prog.release_output()
    prog.wait_for("the lost-lines line", lambda p: any(LOST_RE.fullmatch(l) for l in p.lines()), 30)
    prog.settled_count()
    lines = prog.lines()
    lost = [int(LOST_RE.fullmatch(l).group(1)) for l in lines if LOST_RE.fullmatch(l)]
    print(f"lines lost: {lost}")
    kinds = check_whole_and_in_order([l for l in lines if not l.startswith(SSH_ERROR)], set(names))
    # Every refusal says the same; a torn one would not.
    assert len({l for l in lines if l.startswith(SSH_ERROR)}) == 1
    # A second's pause after each failed run: some 50 start lines of 3 KB a
    # second, 18 MB in the two minutes, of which 1 MiB fits.
    assert sum(lost) > 4000, lost
    assert kinds.count("lost") == len(lost)


def test_zero_interval_failures_pause_and_successes_do_not(tmp_path, start_peer, start_pelmo):
    make_tree(tmp_path / "remote" / "data", {"a.txt": b"a"})
    peer = start_peer(root=tmp_path / "remote")
    prog = start_pelmo(task_line("refused", f"127.0.0.1:{closed_port()}", interval="0")
                       + task_line("works", peer.address, local=tmp_path / "local", interval="0"))
    prog.wait_line(re.escape(SSH_ERROR) + ".*")
    prog.wait_done()
    errors0, done0 = len(prog.errors()), prog.completions()
    time.sleep(3)
    errors, done = len(prog.errors()) - errors0, prog.completions() - done0
    print(f"in 3 s: {errors} error lines, {done} completed runs")
    assert errors <= 4, errors
    # A run takes well under a second; a pause after each would allow 3.
    assert done >= 6, done
