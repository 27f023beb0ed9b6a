"""No server can make a task loop at interval 0. A run whose session is
lost under the walk (the server drops it, or the program ends it for a
limit such as too many key exchanges) or whose remote folder cannot be
listed still ends with its completion line, and no error line, but the
next run waits as after a failed one: a second at least. And the task's
re-key allowance is carried from one connection to the next, so a server
gains nothing by having the program connect again; runs it keeps having
ended for re-keys wait longer each time. Runs under wine too."""

import time

from harness import DONE_RE, START_RE, make_tree, noise, task_line

WATCH = 12  # seconds


def connects_per_second(peer, seconds):
    return len(peer.events("connect")) / seconds


def test_refused_top_folder_pauses_each_run(start_peer, start_pelmo, tmp_path):
    make_tree(tmp_path / "remote" / "data", {"a.txt": b"a"})
    peer = start_peer(root=tmp_path / "remote", deny=["/data"])
    prog = start_pelmo(task_line("refused", peer.address, local=tmp_path / "local", interval="0"))
    peer.wait_event("auth_ok")
    t0 = time.monotonic()
    time.sleep(WATCH)
    took = time.monotonic() - t0
    logins = len(peer.events("auth_ok"))
    print(f"\ntop folder refused at interval 0: {logins} logins in {took:.1f} s")
    # One a second, and the first came before the watch; no back-off, which
    # is for re-key floods alone.
    assert logins <= took + 2, logins
    assert logins >= took / 2, "the task backed off or stopped trying"
    # Each run as the operator sees it: start, completion, nothing else.
    assert not prog.errors()
    kinds = ["start" if START_RE.fullmatch(l) else "done" if DONE_RE.fullmatch(l) else l
             for l in prog.lines()[2:]]
    assert set(kinds) == {"start", "done"}, kinds
    assert prog.completions() >= logins - 1
    assert not (tmp_path / "local").exists()


def test_session_lost_under_the_walk_pauses_before_the_next_run(start_peer, start_pelmo, tmp_path):
    # The server drops the connection once, in the middle of a file; the
    # next run starts a second later at the soonest and fetches it whole.
    content = noise(4 * 1024 * 1024, 5)
    make_tree(tmp_path / "remote" / "data", {"big.bin": content})
    peer = start_peer(root=tmp_path / "remote", cut_after=1024 * 1024)
    prog = start_pelmo(task_line("cut", peer.address, local=tmp_path / "local", interval="0"))
    [cut] = peer.wait_event("cut", timeout=30)
    peer.wait_event("connect", count=2, timeout=30)
    second = peer.events("connect")[1]
    print(f"\nnext connection {second['t'] - cut['t']:.2f} s after the cut")
    assert second["t"] - cut["t"] >= 0.9
    prog.wait_for("the file fetched whole",
                  lambda p: (tmp_path / "local" / "big.bin").exists()
                  and (tmp_path / "local" / "big.bin").stat().st_size == len(content), 60)
    assert (tmp_path / "local" / "big.bin").read_bytes() == content
    assert not prog.errors()
    # Once whole, the runs go back to back again.
    n = len(peer.events("connect"))
    time.sleep(3)
    assert len(peer.events("connect")) - n >= 6


def test_rekey_flood_backs_off(start_peer, start_pelmo, tmp_path):
    # Re-keys back to back with group18 (tiny exponent, a known host key)
    # and no SFTP request answered: each connection is ended by the
    # program for its allowance. The next one starts with what the last one
    # left, so the burst is spent once, not per connection, and each
    # connection gets little beyond our own exchange; and each such run in
    # a row waits twice as long as the last: 1 s, 2 s, 4 s, 8 s.
    peer = start_peer(mode="stall-sftp", kex="diffie-hellman-group18-sha512", tiny_dh=1, rekey_flood=1)
    prog = start_pelmo(task_line("flood", peer.address, remote="/data", local=tmp_path / "local",
                                 interval="0"))
    [first] = peer.wait_event("connect")
    window = 20  # seconds: connections at about 0, 1, 3, 7 and 15 s
    time.sleep(window - (time.time() - first["t"]))
    connects = [e["t"] for e in peer.events("connect") if e["t"] - first["t"] < window]
    exchanges = len(peer.events("kex_done"))
    gaps = [b - a for a, b in zip(connects, connects[1:])]
    print(f"\ngroup18 re-key flood at interval 0: {len(connects)} connections in {window} s, gaps "
          f"{', '.join(f'{g:.2f}' for g in gaps)} s; {exchanges} exchanges, "
          f"{prog.completions()} completion lines")
    # Doubling from a second: five connections in 20 s, where one a second
    # would make twenty.
    assert 4 <= len(connects) <= 6, connects
    for i, g in enumerate(gaps):
        assert g >= 0.9 * 2 ** i, gaps
        assert g <= 2 ** i + 3, gaps
    assert gaps == sorted(gaps), gaps
    # The burst (250 ms of CPU, some 8 group18 exchanges) once, one
    # exchange of our own per connection, and what 5% of the time
    # connected earns.
    assert exchanges <= 12 + 2 * len(peer.events("connect")), exchanges
    assert not prog.errors()
    assert prog.completions() >= len(connects) - 1
    assert prog.proc.poll() is None
