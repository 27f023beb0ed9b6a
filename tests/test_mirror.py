"""The mirror walk against the asyncssh peer: what is fetched, what is left
alone, and transfers that survive awkward servers byte for byte."""

import gzip
import os

import pytest

from harness import make_tree, noise, read_tree, task_line

BLOCK = 32768
SIZES = [0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 64 * BLOCK + 1, 3 * 1024 * 1024 + 123]


class Mirror:
    """One peer serving tmp/remote as /, and program starts that each make
    one run of one task mirroring /data into tmp/local."""

    def __init__(self, tmp_path, start_peer, start_pelmo):
        self.remote = tmp_path / "remote"
        self.data = self.remote / "data"
        self.data.mkdir(parents=True)
        self.local = tmp_path / "local"
        self._start_peer = start_peer
        self._start_pelmo = start_pelmo
        self.peer = None

    def serve(self, **options):
        options.setdefault("root", self.remote)
        self.peer = self._start_peer(**options)
        return self.peer

    def run(self, remote="/data", local=None, ungzip="false", timeout=60) -> int:
        """One run; returns the status line's download count after it."""
        if self.peer is None:
            self.serve()
        prog = self._start_pelmo(task_line("mirror", self.peer.address, remote=remote,
                                           local=local or self.local, ungzip=ungzip))
        prog.wait_done(timeout=timeout)
        count = prog.settled_count()
        assert not prog.errors()
        prog.stop()
        return count

    def opened(self) -> list:
        return [e["path"] for e in self.peer.events("open")]


@pytest.fixture
def mirror(tmp_path, start_peer, start_pelmo):
    return Mirror(tmp_path, start_peer, start_pelmo)


def test_tree_recreated_byte_exact(mirror, tmp_path):
    tree = {f"size-{n}.bin": noise(n, n) for n in SIZES}
    tree.update({
        "数据 报告.csv": b"a,b\n1,2\n",
        "empty-dir": {},
        "a": {"b": {"c": {"deep.txt": b"deep\n", "big.bin": noise(200_000, 7)}},
              "sibling.txt": b"x" * 5000},
    })
    make_tree(mirror.data, tree)
    local = tmp_path / "local" / "missing" / "parents"
    assert mirror.run(local=local) == 11
    assert read_tree(local) == read_tree(mirror.data)


@pytest.mark.parametrize("remote", ["/data", "/data/", "/./data", "/x/../data", "/data/.",
                                    "/data/sub/.."])
def test_remote_paths_are_joined_cleanly(mirror, remote):
    make_tree(mirror.data, {"sub": {"f.txt": b"f"}, "g.txt": b"g"})
    assert mirror.run(remote=remote) == 2
    assert read_tree(mirror.local) == read_tree(mirror.data)
    assert sorted(mirror.opened()) == ["/data/g.txt", "/data/sub/f.txt"]
    assert mirror.peer.events("opendir")[0]["path"] == remote


@pytest.mark.parametrize("remote, cwd, paths", [
    ("data", ".", ["data/g.txt", "data/sub/f.txt"]),
    ("./data/", ".", ["data/g.txt", "data/sub/f.txt"]),
    (".", "data", ["g.txt", "sub/f.txt"]),
])
def test_relative_remote_dir_left_to_the_server(mirror, remote, cwd, paths):
    make_tree(mirror.data, {"sub": {"f.txt": b"f"}, "g.txt": b"g"})
    # Without a virtual root the server resolves relative paths itself.
    mirror.serve(root=None, cwd=mirror.remote / cwd)
    assert mirror.run(remote=remote) == 2
    assert read_tree(mirror.local) == read_tree(mirror.data)
    assert sorted(mirror.opened()) == paths


@pytest.mark.parametrize("local, fetched", [
    (None, True),
    (b"X" * 1000, False),
    (b"X" * 999, True),
    (b"X" * 1001, True),
    (b"", True),
], ids=["missing", "same-size", "shorter", "longer", "empty"])
def test_fetched_only_when_missing_or_size_differs(mirror, local, fetched):
    remote = noise(1000, 3)
    make_tree(mirror.data, {"f.bin": remote, "other.txt": b"other"})
    make_tree(mirror.local, {"other.txt": b"OTHER"})
    if local is not None:
        (mirror.local / "f.bin").write_bytes(local)
    assert mirror.run() == (1 if fetched else 0)
    assert (mirror.local / "f.bin").read_bytes() == (remote if fetched else local)
    # Same size, so left alone despite the other content, and never opened.
    assert (mirror.local / "other.txt").read_bytes() == b"OTHER"
    assert mirror.opened() == (["/data/f.bin"] if fetched else [])


def test_second_run_fetches_nothing_and_keeps_local_extras(mirror):
    make_tree(mirror.data, {"a.txt": b"a", "d": {"b.txt": b"bb"}})
    assert mirror.run() == 2
    (mirror.data / "a.txt").unlink()
    make_tree(mirror.local, {"mine.txt": b"local only", "mydir": {"x": b"x"}})
    assert mirror.run() == 0
    assert read_tree(mirror.local) == {"a.txt": b"a", "d": None, "d/b.txt": b"bb",
                                       "mine.txt": b"local only", "mydir": None,
                                       "mydir/x": b"x"}


def test_empty_remote_dir_creates_only_the_local_dir(mirror):
    assert mirror.run() == 0
    assert mirror.local.is_dir() and read_tree(mirror.local) == {}


@pytest.mark.parametrize("remote, deny", [
    ("/nope", None),
    ("/data", "/data"),
    ("/data/plain.txt", None),
], ids=["missing", "denied", "a-file"])
def test_unlistable_remote_dir_creates_nothing(mirror, remote, deny):
    make_tree(mirror.data, {"plain.txt": b"p"})
    if deny:
        mirror.serve(deny=deny)
    assert mirror.run(remote=remote) == 0
    assert not mirror.local.exists()


def test_unlistable_subdir_skipped_with_its_subtree(mirror):
    make_tree(mirror.data, {"ok.txt": b"ok", "secret": {"s.txt": b"s", "deeper": {"t": b"t"}},
                            "open": {"o.txt": b"o"}})
    mirror.serve(deny="/data/secret")
    assert mirror.run() == 2
    assert read_tree(mirror.local) == {"ok.txt": b"ok", "open": None, "open/o.txt": b"o"}


def test_unreadable_file_not_counted_and_retried(mirror):
    make_tree(mirror.data, {"ok.txt": b"ok", "locked.bin": b"locked"})
    mirror.serve(deny="/data/locked.bin")
    assert mirror.run() == 1
    assert read_tree(mirror.local) == {"ok.txt": b"ok"}
    assert mirror.run() == 0
    assert mirror.opened().count("/data/locked.bin") == 2


def test_name_with_backslash_skipped(mirror):
    make_tree(mirror.data, {"a\\b.txt": b"odd", "plain.txt": b"fine"})
    assert mirror.run() == 1
    assert read_tree(mirror.local) == {"plain.txt": b"fine"}
    assert mirror.opened() == ["/data/plain.txt"]


def test_symlink_fetched_as_its_target(mirror):
    target = noise(70_000, 5)
    make_tree(mirror.data, {"target.bin": target})
    os.symlink("target.bin", mirror.data / "link.bin")
    assert mirror.run() == 2
    link = mirror.local / "link.bin"
    assert not link.is_symlink() and link.read_bytes() == target


@pytest.mark.parametrize("dropped, refetched", [
    ("size", 2),
    ("perms", 0),
    ("size,perms", 2),
])
def test_entries_without_size_or_permissions(mirror, dropped, refetched):
    make_tree(mirror.data, {"empty.bin": b"", "data.bin": noise(40_000, 9),
                            "sub": {"inner.txt": b"inner"}})
    mirror.serve(drop_attrs=dropped)
    assert mirror.run() == 3
    assert read_tree(mirror.local) == read_tree(mirror.data)
    # Without a size the entry counts as empty: a non-empty local copy
    # differs from it on every run.
    assert mirror.run() == refetched
    assert read_tree(mirror.local) == read_tree(mirror.data)


@pytest.mark.parametrize("how", ["half", "random"])
def test_short_reads_reassembled(mirror, how):
    make_tree(mirror.data, {f"f{n}.bin": noise(n, n) for n in
                            (BLOCK + 1, 64 * BLOCK + 1, 5 * 1024 * 1024 + 17)})
    mirror.serve(short_reads=how)
    assert mirror.run(timeout=120) == 3
    assert read_tree(mirror.local) == read_tree(mirror.data)
    assert mirror.peer.events("short_read")


def test_cut_connection_leaves_prefix_then_next_run_completes(mirror):
    content = noise(8 * 1024 * 1024, 11)
    make_tree(mirror.data, {"big.bin": content})
    mirror.serve(cut_after=3 * 1024 * 1024)
    assert mirror.run() == 0
    assert mirror.peer.events("cut")
    partial = (mirror.local / "big.bin").read_bytes()
    assert len(partial) < len(content) and content.startswith(partial)
    assert mirror.run() == 1
    assert (mirror.local / "big.bin").read_bytes() == content


def test_rekey_during_transfer(mirror):
    content = noise(6 * 1024 * 1024, 13)
    make_tree(mirror.data, {"big.bin": content, "small.txt": b"small"})
    mirror.serve(rekey_bytes=256 * 1024)
    assert mirror.run() == 2
    assert read_tree(mirror.local) == read_tree(mirror.data)
    assert len(mirror.peer.events("kex_done")) >= 4


def test_host_key_swapped_at_rekey_breaks_connection(mirror, make_key):
    content = noise(6 * 1024 * 1024, 17)
    make_tree(mirror.data, {"a-big.bin": content, "b-after.txt": b"listed after"})
    mirror.serve(rekey_bytes=256 * 1024, swap_key=make_key().path)
    assert mirror.run() == 0
    local = mirror.local / "a-big.bin"
    assert not local.exists() or len(local.read_bytes()) < len(content)
    peer = mirror.peer
    peer.wait_event("closed")
    assert len(peer.events("kex_begin")) >= 2, "the re-key never got going"
    # Nothing more is asked of a server that changed its key; the next file
    # may have been asked for ahead, while the first was being copied.
    assert mirror.opened() in (["/data/a-big.bin"], ["/data/a-big.bin", "/data/b-after.txt"])
    assert not (mirror.local / "b-after.txt").exists()


CSV = b"".join(b"%d,%d,%d\n" % (i, i * i, i * 7) for i in range(20_000))


@pytest.mark.parametrize("ungzip", ["true", "false"])
def test_gzip_files_unpacked_when_asked(mirror, ungzip):
    remote = {
        "data.csv.gz": gzip.compress(CSV, mtime=0),
        "sub": {"DATA.GZ": gzip.compress(b"upper\n", mtime=0),
                "Mixed.Gz": gzip.compress(b"mixed\n", mtime=0)},
        "x.tar.gz": gzip.compress(b"tar bytes", mtime=0),
        "two.gz": gzip.compress(b"first,", mtime=0) + gzip.compress(b"second\n", mtime=0),
        "keep.tgz": gzip.compress(b"t", mtime=0),
        "keep.gzip": gzip.compress(b"g", mtime=0),
        "plain.txt": b"plain\n",
    }
    make_tree(mirror.data, remote)
    (mirror.local / "sub").mkdir(parents=True)
    (mirror.local / "sub" / "DATA").write_bytes(b"stale content, longer than the new one\n")
    assert mirror.run(ungzip=ungzip) == 8
    got = read_tree(mirror.local)
    if ungzip == "false":
        want = read_tree(mirror.data)
        want["sub/DATA"] = b"stale content, longer than the new one\n"
    else:
        want = {"data.csv": CSV, "sub": None, "sub/DATA": b"upper\n", "sub/Mixed": b"mixed\n",
                "x.tar": b"tar bytes", "two": b"first,second\n",
                "keep.tgz": remote["keep.tgz"], "keep.gzip": remote["keep.gzip"],
                "plain.txt": b"plain\n"}
    assert got == want


# What a stop between a download and the end of its unpack may leave: the
# .gz whole or cut short, beside no output, a partial one or a complete one.
LEFTOVERS = [(gz, out) for gz in ("whole", "truncated") for out in ("none", "partial", "complete")]


@pytest.mark.parametrize("ungzip", ["true", "false"])
def test_gzip_left_by_an_interrupted_unpack_is_fetched_and_unpacked(mirror, ungzip):
    packed = gzip.compress(CSV, mtime=0)
    assert len(packed) > 2 * BLOCK
    local = {}
    for gz, out in LEFTOVERS:
        case = local[f"{gz}-{out}"] = {"data.csv.gz": packed if gz == "whole" else packed[:len(packed) // 2]}
        if out != "none":
            case["data.csv"] = CSV if out == "complete" else CSV[:len(CSV) // 3]
    make_tree(mirror.data, {case: {"data.csv.gz": packed} for case in local})
    make_tree(mirror.local, local)
    before = read_tree(mirror.local)
    if ungzip == "true":
        assert mirror.run(ungzip=ungzip) == len(LEFTOVERS)
        want = {}
        for case in local:
            want.update({case: None, f"{case}/data.csv": CSV})
        assert read_tree(mirror.local) == want
    else:
        # Without unpacking a .gz is a file like any other: only the cut
        # ones are fetched, and nothing is unpacked.
        assert mirror.run(ungzip=ungzip) == 3
        want = before
        for case in local:
            want[f"{case}/data.csv.gz"] = packed
        assert read_tree(mirror.local) == want
        assert sorted(mirror.opened()) == sorted(f"/data/truncated-{out}/data.csv.gz"
                                                 for out in ("none", "partial", "complete"))
