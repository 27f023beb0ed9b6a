"""The live status line: the name field's cut and padding, and the download
count summed over tasks that run side by side."""

import pytest

from harness import make_tree, noise, status_prints, task_line

CJK = "数据" * 10  # 20 characters, 60 bytes


@pytest.mark.parametrize("name, shown", [
    ("a.txt", b"a.txt" + b" " * 35),
    ("n" * 36 + ".txt", b"n" * 36 + b".txt"),
    ("m" * 37 + ".txt", b".." + b"m" * 34 + b".txt"),
    # The cut falls inside a character: two stray continuation bytes, each
    # counted as one character when padding.
    (CJK, b".." + CJK.encode()[22:] + b" " * 24),
], ids=["short", "40-bytes", "41-bytes", "cut-in-character"])
def test_name_field_after_a_run(tmp_path, start_peer, start_pelmo, name, shown):
    remote = tmp_path / "remote"
    make_tree(remote / "data", {name: b"content"})
    peer = start_peer(root=remote)
    prog = start_pelmo(task_line("st", peer.address, local=tmp_path / "local"))
    prog.wait_done()
    prog.settled_count()
    count, field = status_prints(prog.raw)[-1]
    assert (count, field) == (1, shown)


def test_count_sums_downloads_of_all_tasks(tmp_path, start_peer, start_pelmo):
    remote = tmp_path / "remote"
    sizes = {"one": 2, "two": 3, "three": 6}
    for task, n in sizes.items():
        make_tree(remote / task, {f"f{i}.bin": noise(1000 * i + 1, i) for i in range(n)})
    make_tree(remote / "three", {"big.bin": noise(3 * 1024 * 1024, 99)})
    peer = start_peer(root=remote)
    tasks = "".join(task_line(t, peer.address, remote=f"/{t}", local=tmp_path / "local" / t)
                    for t in sizes)
    prog = start_pelmo(tasks)
    prog.wait_done(count=3)
    assert prog.settled_count() == 2 + 3 + 6 + 1
    counts = [c for c, _ in status_prints(prog.raw)]
    assert counts == sorted(counts), "the count went down"
    prog.stop()
    # Everything is in place now: a fresh start fetches nothing.
    prog = start_pelmo(tasks)
    prog.wait_done(count=3)
    assert prog.settled_count() == 0
