"""Hostile and unusual servers: memory stays bounded when a reply is
withheld, deep trees are mirrored whole, entry names are cut to their last
element (and unusable ones touch nothing), the program's own files are never
overwritten, and a kill in the middle of unpacking is repaired by the next
start.

The OpenSSH tests run sshd with tests/sftpwrap.py in front of sftp-server
as its sftp subsystem; see that file for what it can bend."""

import atexit
import filecmp
import gzip
import json
import os
import shutil
import tempfile
import time
from pathlib import Path

import pytest

from harness import (OPENSSH_PASSWORD, OPENSSH_USER, PYTHON, TESTS, make_tree, read_events, read_tree,
                     task_line)

BLOCK = 32768
WINDOW = 65  # blocks: 64 readers and one more request

# sshd runs the wrapper as the test user, who must be able to read it and
# its configuration, and to write its events and marker files: a directory
# of its own under /tmp, made when this module is loaded (sshd's Subsystem
# line is fixed when the sshd fixture is parametrized).
WRAP_DIR = Path(tempfile.mkdtemp(prefix="pelmo-wrap-", dir="/tmp"))
os.chmod(WRAP_DIR, 0o755)
shutil.copy(TESTS / "sftpwrap.py", WRAP_DIR / "sftpwrap.py")
os.chmod(WRAP_DIR / "sftpwrap.py", 0o644)
WRAP_CONFIG = WRAP_DIR / "config.json"
WRAPPED = f"{PYTHON} {WRAP_DIR}/sftpwrap.py {WRAP_CONFIG}"
atexit.register(shutil.rmtree, WRAP_DIR, True)


def peak_rss_kib(pid: int) -> int:
    """VmHWM of a live process, in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")


def report(what: str, kib: int):
    """Memory figures, shown with pytest -s."""
    print(f"\n{what}: peak RSS {kib} KiB ({kib / 1024:.1f} MiB)")


class Wrapper:
    """The configuration and the events of tests/sftpwrap.py for one test."""

    def __init__(self, dirpath: Path):
        self.dir = dirpath
        self.dir.mkdir()
        os.chmod(self.dir, 0o777)
        self.events_path = self.dir / "events.jsonl"
        self.events_path.touch()
        os.chmod(self.events_path, 0o666)

    def configure(self, **config):
        config["events"] = str(self.events_path)
        WRAP_CONFIG.write_text(json.dumps(config))
        os.chmod(WRAP_CONFIG, 0o644)

    def events(self, kind=None) -> list:
        return read_events(self.events_path, kind)

    def wait_event(self, kind, timeout: float = 30) -> list:
        deadline = time.monotonic() + timeout
        while not (found := self.events(kind)):
            if time.monotonic() > deadline:
                raise AssertionError(f"wrapper saw no {kind} within {timeout} s: {self.events()[-20:]}")
            time.sleep(0.05)
        return found

    def wait_quiet(self, kind, quiet: float, timeout: float) -> list:
        """The events of `kind` once no new one has come for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        count, since = -1, time.monotonic()
        while True:
            rows = self.events(kind)
            now = time.monotonic()
            if len(rows) != count:
                count, since = len(rows), now
            elif now - since >= quiet:
                return rows
            if now > deadline:
                return rows
            time.sleep(0.1)


@pytest.fixture
def wrapper(tmp_path):
    WRAP_CONFIG.write_text("{}")
    os.chmod(WRAP_CONFIG, 0o644)
    w = Wrapper(WRAP_DIR / tmp_path.name)
    yield w
    shutil.rmtree(w.dir, ignore_errors=True)


def openssh_task(sshd, remote, local, interval="1000h", ungzip="false"):
    return task_line("hostile", sshd.address, OPENSSH_USER, OPENSSH_PASSWORD, remote, local,
                     interval, ungzip)


def readable_by_all(root: Path):
    os.chmod(root, 0o755)
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            os.chmod(os.path.join(dirpath, d), 0o755)
        for f in filenames:
            os.chmod(os.path.join(dirpath, f), 0o644)


@pytest.mark.parametrize("sshd", [WRAPPED], indirect=True, ids=["sftpwrap"])
def test_withheld_first_read_keeps_memory_bounded(sshd, openssh_remote, wrapper, start_pelmo,
                                                  tmp_path):
    size = 1536 << 20  # 1.5 GiB, sparse
    remote = openssh_remote / "big"
    remote.mkdir()
    big = remote / "sparse.bin"
    with open(big, "wb") as f:
        f.truncate(size)
    readable_by_all(remote)
    wrapper.configure(withhold_read={"path": str(big), "offset": 0,
                                     "marker": str(wrapper.dir / "withheld")},
                      release=str(wrapper.dir / "release"))
    local = tmp_path / "local"
    try:
        prog = start_pelmo(openssh_task(sshd, remote, local, interval="1s"))
        wrapper.wait_event("withheld")
        # Every other reply comes; wait until pelmo asks for nothing more.
        reads = wrapper.wait_quiet("read", quiet=2, timeout=60)
        assert prog.completions() == 0
        kib = peak_rss_kib(prog.proc.pid)
        report("withheld first READ of a 1.5 GiB file", kib)
        offsets = sorted(r["offset"] for r in reads)
        assert kib < 16 * 1024, f"{len(offsets)} reads, up to offset {offsets[-1]}"
        # No request beyond the window past the first unwritten byte (0).
        assert offsets == [n * BLOCK for n in range(WINDOW)]
        # The server goes away without ever answering: the copy fails, and
        # the next run (one second later) gets the whole file.
        (wrapper.dir / "release").touch()
        wrapper.wait_event("released")
        prog.wait_done(count=2, timeout=180)
        assert not prog.errors()
        assert wrapper.events("passthrough")
        assert local.joinpath("sparse.bin").stat().st_size == size
        assert filecmp.cmp(big, local / "sparse.bin", shallow=False)
        report("after the next run fetched the 1.5 GiB file", peak_rss_kib(prog.proc.pid))
    finally:
        for p in (local / "sparse.bin", big):
            p.unlink(missing_ok=True)


@pytest.mark.parametrize("sshd", [WRAPPED], indirect=True, ids=["sftpwrap"])
def test_name_with_nul_touches_no_local_file(sshd, openssh_remote, wrapper, start_pelmo, tmp_path):
    remote = openssh_remote / "nul"
    # The wrapper lists "data" as "data\0.gz"; a server reading paths as C
    # strings would serve "data" for it.
    make_tree(remote, {"data": gzip.compress(b"served for data\\0.gz\n" * 100, mtime=0),
                       "ok.txt": b"fine\n"})
    readable_by_all(remote)
    wrapper.configure(rename={"data": "data\u0000.gz"}, cstring_paths=True)
    local = tmp_path / "local"
    make_tree(local, {"data": b"the operator's own file\n"})
    prog = start_pelmo(openssh_task(sshd, remote, local, ungzip="true"))
    prog.wait_done()
    assert not prog.errors()
    assert prog.settled_count() == 1
    assert read_tree(local) == {"data": b"the operator's own file\n", "ok.txt": b"fine\n"}
    assert [e["path"] for e in wrapper.events("open")] == [str(remote / "ok.txt")]


@pytest.mark.parametrize("sshd", [WRAPPED], indirect=True, ids=["sftpwrap"])
def test_full_path_names_fetched_under_their_last_element(sshd, openssh_remote, wrapper,
                                                          start_pelmo, tmp_path):
    remote = openssh_remote / "full"
    tree = {"x.txt": b"x\n", "名前.csv": "内容\n".encode(),
            "sub": {"y.txt": b"y\n", "deeper": {"z.bin": os.urandom(100_000)}}, "empty": {}}
    make_tree(remote, tree)
    readable_by_all(remote)
    # Every listed name comes as "/…/full/sub/y.txt", folders with a "/" at
    # the end; "." and ".." too ("/…/full/./").
    wrapper.configure(full_paths=True)
    local = tmp_path / "local"
    prog = start_pelmo(openssh_task(sshd, remote, local))
    prog.wait_done()
    assert not prog.errors()
    assert prog.settled_count() == 4
    assert read_tree(local) == read_tree(remote)
    assert sorted(e["path"] for e in wrapper.events("opendir")) == sorted(
        str(p) for p in (remote, remote / "sub", remote / "sub" / "deeper", remote / "empty"))


def test_deep_tree_mirrored_whole(start_peer, start_pelmo, tmp_path):
    # 600 levels, beyond the old cap of 512; a file every 100 levels and at
    # the bottom.
    data = tmp_path / "remote" / "data"
    path = data
    for level in range(600):
        path = path / "d"
        if level % 100 == 99:
            path.mkdir(parents=True)
            (path / f"f{level}.txt").write_text(f"level {level}\n")
    (path / "bottom.txt").write_text("bottom\n")
    (data / "after.txt").write_text("after the deep branch\n")
    peer = start_peer(root=tmp_path / "remote")
    local = tmp_path / "local"
    prog = start_pelmo(task_line("deep", peer.address, remote="/data", local=local))
    prog.wait_done(timeout=120)
    kib = peak_rss_kib(prog.proc.pid)
    report("600-level tree", kib)
    assert not prog.errors()
    assert prog.settled_count() == 8
    assert read_tree(local) == read_tree(data)
    assert kib < 16 * 1024


HOSTILE_KNOWN_HOSTS = b"* ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeKeyOfTheServerThatWantsEveryHostXX\n"


@pytest.mark.parametrize("local", [".", "", "..", "abs"])
def test_program_files_never_written(start_peer, start_pelmo, tmp_path, workdir, local):
    own = {"tasks.txt": b"x | 127.0.0.1:1 | u | p | / | /tmp | 0 | false\n",
           "known_hosts": HOSTILE_KNOWN_HOSTS,
           "known_hosts.gz": gzip.compress(HOSTILE_KNOWN_HOSTS, mtime=0),
           "tasks.txt.gz": gzip.compress(b"unpacked over tasks.txt\n", mtime=0),
           "other.txt": b"other\n",
           "sub": {"tasks.txt": b"not the working directory\n"}}
    data = tmp_path / "remote" / "data"
    if local == "..":
        make_tree(data, {workdir.name: own, "beside.txt": b"beside\n"})
    else:
        make_tree(data, own)
    if local == "abs":
        local = str(workdir)
    peer = start_peer(root=tmp_path / "remote")
    prog = start_pelmo(task_line("self", peer.address, remote="/data", local=local,
                                 interval="1s", ungzip="true"))
    tasks = (workdir / "tasks.txt").read_bytes()
    known = (workdir / "known_hosts").read_bytes()
    prog.wait_done()
    assert (workdir / "tasks.txt").read_bytes() == tasks
    assert (workdir / "known_hosts").read_bytes() == known
    assert (workdir / "other.txt").read_bytes() == b"other\n"
    assert (workdir / "sub" / "tasks.txt").read_bytes() == b"not the working directory\n"
    assert not (workdir / "known_hosts.gz").exists()
    assert not (workdir / "tasks.txt.gz").exists()
    # The next run still trusts the right key.
    prog.wait_done(count=2)
    assert not prog.errors()
    assert (workdir / "known_hosts").read_bytes() == known


def test_kill_during_unpack_repaired_by_next_start(start_peer, start_pelmo, tmp_path):
    # 64 members of 16 MiB of zeros each: 1 GiB unpacked, about 1 MB packed.
    member = gzip.compress(bytes(16 << 20), compresslevel=6, mtime=0)
    size = 64 << 24
    data = tmp_path / "remote" / "data"
    data.mkdir(parents=True)
    (data / "big.gz").write_bytes(member * 64)
    peer = start_peer(root=tmp_path / "remote")
    local = tmp_path / "local"
    out = local / "big"
    task = task_line("unpack", peer.address, remote="/data", local=local, ungzip="true")
    try:
        prog = start_pelmo(task)
        deadline = time.monotonic() + 60
        while not (out.exists() and out.stat().st_size > 0):
            assert time.monotonic() < deadline, "unpacking never started"
            time.sleep(0.002)
        prog.proc.kill()
        prog.proc.wait()
        cut = out.stat().st_size
        assert 0 < cut < size, f"the kill came after the unpack ({cut} bytes)"
        # Nothing complete may stay behind that the next start takes for done.
        assert not (local / "big.gz").exists()
        again = start_pelmo(None)
        again.wait_done(timeout=120)
        assert not again.errors()
        assert again.settled_count() == 1
        assert sorted(os.listdir(local)) == ["big"]
        assert out.stat().st_size == size
        with open(out, "rb") as f:
            zeros = bytes(1 << 24)
            while chunk := f.read(1 << 24):
                assert chunk == zeros[:len(chunk)]
    finally:
        out.unlink(missing_ok=True)


@pytest.mark.parametrize("sshd", [WRAPPED], indirect=True, ids=["sftpwrap"])
def test_gz_copied_whole_before_the_session_was_lost_is_unpacked_later(
        sshd, openssh_remote, wrapper, start_pelmo, tmp_path):
    # The .gz is whole on disk but its last READ (the one that would have
    # answered EOF) never gets a reply before the connection is cut, so the
    # file sits at its final name with the remote size and no output.
    remote = openssh_remote / "r"
    remote.mkdir()
    plain = b"hello world\n" * 30
    data = gzip.compress(plain)
    (remote / "a.csv.gz").write_bytes(data)
    readable_by_all(remote)
    wrapper.configure(withhold_read={"path": str(remote / "a.csv.gz"), "offset": len(data),
                                     "marker": str(wrapper.dir / "withheld")},
                      release=str(wrapper.dir / "release"))
    local = tmp_path / "local"
    prog = start_pelmo(openssh_task(sshd, remote, local, interval="1s", ungzip="true"))
    wrapper.wait_event("withheld")
    (wrapper.dir / "release").touch()
    wrapper.wait_event("released")
    prog.wait_done(count=3, timeout=60)
    assert not (local / "a.csv.gz").exists()
    assert (local / "a.csv").read_bytes() == plain
