"""pelmo.exe under wine: remote names that Windows cannot store are
skipped, files and directories alike, and the rest of the folder is still
fetched. Run by scripts/test-windows.sh."""

import pytest

from harness import PELMO_EMULATOR, make_tree, read_tree, task_line
from test_windows import win

pytestmark = pytest.mark.skipif(not PELMO_EMULATOR,
                                reason="needs pelmo.exe under wine (scripts/test-windows.sh)")

MARK = b"SKIPPED-NAME-CONTENT"

KINDS = {
    # An alternate data stream of "a.csv" (which exists too).
    "stream": ["a.csv:x", "b.txt::$DATA"],
    # Devices, in any case, with extensions, trailing blanks or dots.
    "device": ["NUL", "con", "Com1", "lpt1.log", "AUX.tar.gz", "prn ", "nul.", "CON .txt"],
    # Windows would silently drop the trailing character.
    "trailing": ["report.", "report ", "dots..", "a. ."],
    "reserved-char": ["lt<", "gt>", 'quote"', "pipe|", "what?", "star*"],
    "control": ["tab\tname", "bell\x07", "esc\x1b[31m"],
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_unstorable_names_skipped(tmp_path, start_peer, start_pelmo, kind):
    names = KINDS[kind]
    good = {"a.csv": b"a,b\n", "b.txt": b"b", "ok": {"inner.txt": b"inner"}}
    tree = dict(good)
    for i, name in enumerate(names):
        # Every other one a directory with a subtree, which goes with it.
        tree[name] = {"below.txt": MARK, "deeper": {"x.bin": MARK}} if i % 2 else MARK + name.encode()
    remote = tmp_path / "remote"
    make_tree(remote / "data", tree)
    local = tmp_path / "local"
    peer = start_peer(root=remote)
    prog = start_pelmo(task_line("names", peer.address, local=win(local)))
    prog.wait_done()
    # Three good files; a name written to a device or stream would count too.
    assert prog.settled_count() == 3
    assert not prog.errors()
    assert read_tree(local) == {"a.csv": b"a,b\n", "b.txt": b"b", "ok": None,
                                "ok/inner.txt": b"inner"}
    assert MARK not in prog.raw  # nothing went to the console device
    opened = [e["path"] for e in peer.events("open")]
    assert sorted(opened) == ["/data/a.csv", "/data/b.txt", "/data/ok/inner.txt"]


def test_names_differing_only_in_case_give_one_local_entry(tmp_path, start_peer, start_pelmo):
    """Windows takes Report.csv and report.csv for one file: the first in
    the listing (the test server sorts it by bytes, upper case first) is
    fetched once, the other never, and the runs after it fetch nothing.
    Folders collide alike, with files and with each other."""
    remote = tmp_path / "remote"
    make_tree(remote / "data", {
        "Report.csv": b"first in the listing\n",
        "report.csv": b"later in the listing, and longer\n",
        "Sub": {"a.txt": b"A"},
        "sub": {"a.txt": MARK, "b.txt": MARK},
        "X": b"X",
        "x": {"below.txt": MARK},
        "inner": {"SAME.TXT": b"same", "Same.txt": MARK},
    })
    local = tmp_path / "local"
    peer = start_peer(root=remote)
    prog = start_pelmo(task_line("case", peer.address, local=win(local), interval="0"))
    prog.wait_done(count=3, timeout=60)
    assert not prog.errors()
    assert prog.settled_count() == 4
    assert read_tree(local) == {"Report.csv": b"first in the listing\n", "Sub": None,
                                "Sub/a.txt": b"A", "X": b"X", "inner": None,
                                "inner/SAME.TXT": b"same"}
    opened = [e["path"] for e in peer.events("open")]
    assert sorted(opened) == ["/data/Report.csv", "/data/Sub/a.txt", "/data/X",
                              "/data/inner/SAME.TXT"]
