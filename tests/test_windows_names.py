"""pelmo.exe under wine: remote names that Windows cannot store are
skipped, files and directories alike, and the rest of the folder is still
fetched; names that reach a file another name reached (letter case, short
names, unpack outputs) or one of the program's own are never written. Run
by scripts/test-windows.sh."""

import gzip
import subprocess

import pytest

from harness import PELMO_BIN, PELMO_EMULATOR, make_tree, read_tree, task_line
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


SHORT_NAME = PELMO_BIN.parent / "short_name.exe"


def counts_of_runs(start_pelmo, tasks: str, runs: int) -> list:
    """Downloads of each of `runs` runs, one program start each."""
    counts = []
    for _ in range(runs):
        prog = start_pelmo(tasks)
        prog.wait_done(timeout=60)
        counts.append(prog.settled_count())
        assert not prog.errors()
        prog.stop()
    return counts


def short_name(path) -> str:
    """The last element of the short 8.3 name the prefix gives `path`."""
    out = subprocess.run([*PELMO_EMULATOR, str(SHORT_NAME), win(path)], capture_output=True,
                         check=True, timeout=60).stdout.decode().strip()
    name = out.split("\\")[-1]
    assert name and name.lower() != path.name.lower(), f"no short name for {path}: {out}"
    return name


@pytest.mark.parametrize("ungzip", ["false", "true"])
def test_short_name_of_known_hosts_never_written(tmp_path, workdir, start_peer, start_pelmo,
                                                  make_key, ungzip):
    """A server lists the short name of known_hosts (plain, or as a .gz whose
    output would be that name) in a task whose LocalDir is pelmo's own
    folder: known_hosts and tasks.txt stay as they are, byte for byte, and
    a later login to a server whose key is only in the planted line fails."""
    planted_key = make_key()
    planted = f"* {planted_key.public} planted by the server\n".encode()
    remote = tmp_path / "remote"
    peer = start_peer(root=remote)
    keys_before = (workdir / "known_hosts").read_bytes()
    alias = short_name(workdir / "known_hosts")
    tree = {alias: planted, "other.txt": b"other"}
    if ungzip == "true":
        tree[alias + ".gz"] = gzip.compress(planted, mtime=0)
    make_tree(remote / "data", tree)
    tasks = task_line("own", peer.address, local=win(workdir), ungzip=ungzip)
    assert counts_of_runs(start_pelmo, tasks, 2) == [1, 0]  # other.txt
    assert (workdir / "known_hosts").read_bytes() == keys_before
    assert (workdir / "tasks.txt").read_bytes() == tasks.encode()
    assert (workdir / "other.txt").read_bytes() == b"other"
    assert not any(p.name.lower() == alias.lower() for p in workdir.iterdir())
    # Nor asked for: the name reaches one of pelmo's files.
    assert [e["path"] for e in peer.events("open")] == ["/data/other.txt"]

    rogue = start_peer(root=remote, known=False, key=planted_key)
    later = start_pelmo(task_line("rogue", rogue.address, local=win(tmp_path / "rogue")))
    later.wait_for("the error line", lambda p: p.errors(), 30)
    assert later.completions() == 0
    assert not (tmp_path / "rogue").exists()


@pytest.mark.parametrize("local_first", [False, True], ids=["fresh", "long-name-in-place"])
def test_remote_short_alias_of_a_long_name(tmp_path, start_peer, start_pelmo, local_first):
    """The server lists a long name and, after it, that name's short alias
    (as Windows would give it here), with other content: the alias reaches
    the long-named file, which the earlier name reached first, so the alias
    is never written; the long-named file keeps its content, and the runs
    after the first fetch nothing."""
    long_content = b"the long-named file\n"
    local = tmp_path / "local"
    local.mkdir()
    (local / "longfilename.txt").write_bytes(b"x")
    alias = short_name(local / "longfilename.txt").lower()
    if local_first:
        (local / "longfilename.txt").write_bytes(long_content)
    else:
        (local / "longfilename.txt").unlink()
    remote = tmp_path / "remote"
    make_tree(remote / "data", {"longfilename.txt": long_content,
                                alias: b"the short alias, of another size\n"})
    peer = start_peer(root=remote)
    counts = counts_of_runs(start_pelmo, task_line("alias", peer.address, local=win(local)), 3)
    assert counts == [0 if local_first else 1, 0, 0]
    assert read_tree(local) == {"longfilename.txt": long_content}
    # Not asked for once the long-named file is there (before it was, the
    # first run may have asked for it ahead).
    opened = [e["path"] for e in peer.events("open")]
    assert opened.count("/data/" + alias) <= (0 if local_first else 1), opened


@pytest.mark.parametrize("gz_first", [True, False], ids=["gz-first", "plain-first"])
def test_gzip_output_and_a_case_twin_give_one_file(tmp_path, start_peer, start_pelmo, gz_first):
    """x.csv.gz beside X.csv, unpacking: the unpacked output and the plain
    file are one file here. The first in the listing (the test server sorts
    it by bytes, upper case first) wins: the file holds its content, and the
    other entry is never asked for (a .gz that wins is fetched and unpacked
    once a run, as every .gz is)."""
    unpacked = b"the unpacked entry\n" * 3
    plain = b"the plain entry\n"
    gz_name, plain_name = ("Report.csv.gz", "report.csv") if gz_first else ("report.csv.gz", "Report.csv")
    remote = tmp_path / "remote"
    make_tree(remote / "data", {gz_name: gzip.compress(unpacked, mtime=0), plain_name: plain})
    local = tmp_path / "local"
    peer = start_peer(root=remote)
    tasks = task_line("twin", peer.address, local=win(local), ungzip="true")
    counts = counts_of_runs(start_pelmo, tasks, 3)
    opened = [e["path"] for e in peer.events("open")]
    if gz_first:
        assert counts == [1, 1, 1]
        assert read_tree(local) == {"Report.csv": unpacked}
        assert opened == ["/data/Report.csv.gz"] * 3
    else:
        assert counts == [1, 0, 0]
        assert read_tree(local) == {"Report.csv": plain}
        assert opened == ["/data/Report.csv"]
