"""pelmo.exe under wine and the Application event log: with no console (its
output a pipe, as a scheduled task has none to show) every error line is
also reported, with its task and host, and nothing else is; in a console
nothing is. Wine keeps no event log: what is checked is its trace of the
calls (RegisterEventSourceW, ReportEventW and the event's strings), so
the message resource Event Viewer would show is not exercised here."""

import os
import re
import socket
import subprocess
import time
import uuid

import pytest

from harness import PELMO_BIN, PELMO_EMULATOR, SSH_ERROR, task_line

pytestmark = pytest.mark.skipif(not PELMO_EMULATOR,
                                reason="needs pelmo.exe under wine (scripts/test-windows.sh)")

TRACE = "err+eventlog,fixme+advapi"
# Severity error, customer bit clear, facility 0, ids of event_log_messages.mc.
TASK_ERROR_ID = 0xC0000001
ERROR_TYPE = 0x0001


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unescape(s: str) -> str:
    """Wine's debugstr_w: \\XXXX for a UTF-16 unit, \\" and \\\\ for themselves."""
    return re.sub(r"\\([0-9a-f]{4})|\\(.)", lambda m: chr(int(m[1], 16)) if m[1] else m[2], s)


def reports(trace: str) -> list:
    """(event type, event id, [strings]) of each ReportEventW call in order."""
    out = []
    for line in trace.splitlines():
        call = re.search(r"fixme:advapi:ReportEventW \(\w+,0x(\w+),0x\w+,0x(\w+),\w+,0x(\w+),", line)
        if call:
            out.append((int(call[1], 16), int(call[2], 16), []))
            continue
        string = re.search(r'err:eventlog:ReportEventW L"(.*)"$', line)
        if string:
            out[-1][2].append(unescape(string[1]))
    return out


def test_error_lines_reported_without_a_console(tmp_path, workdir, start_pelmo, monkeypatch):
    monkeypatch.setenv("WINEDEBUG", TRACE)
    address = f"127.0.0.1:{closed_port()}"
    prog = start_pelmo(task_line("nightly", address, interval="0"))
    prog.wait_line(re.escape(SSH_ERROR) + ".*", 60, count=3)
    prog.stop()
    errors = prog.errors()
    trace = (workdir.parent / f"{workdir.name}-stderr.log").read_text("utf-8", "replace")
    assert trace.count('RegisterEventSourceW ((null),L"pelmo")') == 1, trace[-2000:]
    got = reports(trace)
    # Each error line once, in order (the last may have been reported just
    # before the process ended, not yet written to the pipe); no run line.
    assert len(errors) <= len(got) <= len(errors) + 1, (errors, got)
    for (kind, event, strings), line in zip(got, errors):
        assert (kind, event) == (ERROR_TYPE, TASK_ERROR_ID)
        assert strings == ["nightly", address, line], strings
    assert all(s[2][2].startswith(SSH_ERROR) for s in got), got


def tmux(sock: str, *args) -> str:
    return subprocess.run(["tmux", "-L", sock, *args], check=True, capture_output=True,
                          text=True, env=dict(os.environ, LANG="C.UTF-8")).stdout


def test_nothing_reported_in_a_console(tmp_path, workdir):
    (workdir / "tasks.txt").write_text(task_line("nightly", f"127.0.0.1:{closed_port()}", interval="0"))
    trace = tmp_path / "trace.log"
    sock = f"pelmo-e2e-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    command = (f"cd '{workdir}' && exec env LANG=C.UTF-8 WINEDEBUG={TRACE} "
               f"{' '.join(PELMO_EMULATOR)} '{PELMO_BIN}' 2>'{trace}'")
    tmux(sock, "new-session", "-d", "-x", "160", "-y", "30", command)
    try:
        deadline = time.monotonic() + 60
        screen = ""
        while time.monotonic() < deadline:
            screen = tmux(sock, "capture-pane", "-p")
            if screen.count("[Error]") >= 2:
                break
            time.sleep(0.2)
        assert screen.count("[Error]") >= 2, screen
    finally:
        subprocess.run(["tmux", "-L", sock, "kill-server"], capture_output=True)
    text = trace.read_text("utf-8", "replace")
    assert "ReportEventW" not in text and "RegisterEventSourceW" not in text, text[-2000:]
