"""Starting the SFTP session after login: refused subsystem, refused
channel, and a server that goes quiet once the session stands."""

import pytest

from harness import SFTP_ERROR, START_RE, DONE_RE, task_line


def test_subsystem_refused(start_peer, start_pelmo):
    peer = start_peer("no-sftp")
    prog = start_pelmo(task_line("nosftp", peer.address))
    prog.wait_for("the error line", lambda p: p.errors(), 10)
    assert prog.errors() == [SFTP_ERROR + "ssh: subsystem request failed"]
    [request] = peer.events("subsystem")
    assert request["name"] == "sftp"
    # The program hangs up instead of leaving the refused connection open.
    [closed] = peer.wait_event("closed", timeout=5)
    assert closed["conn"] == request["conn"]
    assert prog.completions() == 0


@pytest.mark.parametrize("code, reason", [
    (1, "administratively prohibited"),
    (2, "connect failed"),
    (3, "unknown channel type"),
    (4, "resource shortage"),
    (7, "unknown reason 7"),
])
def test_channel_refused(start_peer, start_pelmo, code, reason):
    peer = start_peer("reject-channel", reject_code=code, reject_message="no\x1b[31m sessions")
    prog = start_pelmo(task_line("nochan", peer.address))
    prog.wait_for("the error line", lambda p: p.errors(), 10)
    # The server's text reaches the console with its escape character defused.
    assert prog.errors() == [SFTP_ERROR + f"ssh: rejected: {reason} (no?[31m sessions)"]
    assert b"\x1b" not in prog.raw
    peer.wait_event("closed", timeout=5)
    assert prog.completions() == 0



def test_long_channel_refusal_is_cut(start_peer, start_pelmo):
    message = "no sessions; " * 7000  # 91,000 bytes
    peer = start_peer("reject-channel", reject_code=1, reject_message=message)
    prog = start_pelmo(task_line("nochan", peer.address))
    prog.wait_for("the error line", lambda p: p.errors(), 10)
    [line] = prog.errors()
    head = SFTP_ERROR + "ssh: rejected: administratively prohibited ("
    assert line.startswith(head + "no sessions; no sessions;"), line[:200]
    assert line.endswith(f"... [cut, {len(message)} bytes in all])"), line[-200:]
    assert len(line.encode()) <= len(head.encode()) + 1024 + 1

RECV = "error receiving version packet from server: "


@pytest.mark.parametrize("reply, cause", [
    ("eof", "server unexpectedly closed connection: unexpected EOF"),
    ("00040001" + "02" * 16, "packet too long"),
    ("00000000", "packet too short"),
    ("00000003020000", "packet too short"),
    ("000000056500000001", "sftp: unexpected packet: want SSH_FXP_VERSION, got SSH_FXP_STATUS"),
    ("00000005fa00000003", "sftp: unexpected packet: want SSH_FXP_VERSION, got unknown"),
    ("000000050200000006", "sftp: unexpected server version: want 3, got 6"),
], ids=["eof", "too-long", "empty", "short-version", "status", "unknown-type", "version-6"])
def test_bad_version_reply(start_peer, start_pelmo, reply, cause):
    peer = start_peer("sftp-reply", version_reply=reply)
    prog = start_pelmo(task_line("badver", peer.address))
    prog.wait_for("the error line", lambda p: p.errors(), 10)
    assert prog.errors() == [SFTP_ERROR + RECV + cause]
    peer.wait_event("closed", timeout=5)
    assert prog.completions() == 0


@pytest.mark.slow
def test_unanswered_init_fails_sftp_start(start_peer, start_pelmo):
    peer = start_peer("stall-init")
    prog = start_pelmo(task_line("noinit", peer.address))
    peer.wait_event("sftp_init")
    prog.wait_for("the error line", lambda p: p.errors(), 35)
    [error] = prog.errors()
    assert error.startswith(SFTP_ERROR), error
    peer.wait_event("closed", timeout=5)
    assert prog.completions() == 0


@pytest.mark.slow
def test_silent_sftp_server_run_still_completes(start_peer, start_pelmo):
    peer = start_peer("stall-sftp")
    prog = start_pelmo(task_line("quiet", peer.address, interval="0"))
    prog.wait_for("start message", lambda p: p.starts(), 10)
    peer.wait_event("sftp_init")
    # The first request goes unanswered; after the idle limit the walk gives
    # up without a word and the run ends as usual.
    prog.wait_done(timeout=70)
    assert not prog.errors()
    lines = prog.lines()
    assert START_RE.fullmatch(lines[-2]) and DONE_RE.fullmatch(lines[-1]), lines
    # Closing must not wait for a server that never ends the stream.
    prog.wait_for("the next run", lambda p: len(p.starts()) >= 2, 15)
    assert peer.events("sftp_ignored")
