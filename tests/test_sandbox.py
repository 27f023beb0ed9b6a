"""pelmo under the restrictions of dist/pelmo.service, without systemd as
PID 1: bubblewrap makes the file system the unit leaves it (everything
read-only but the mirror folder, an empty /tmp, no home folders, a minimal
/dev, no /proc/sys), setpriv drops to an account of its own with no capabilities and
no_new_privs, and unit_sandbox.py applies the unit's system call filter and
address families. pelmo mirrors a tree in there and leaves its own files
alone; a probe in the same sandbox shows the walls are there."""

import gzip
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from harness import PELMO_BIN, PELMO_EMULATOR, PYTHON, TESTS, make_tree, noise, read_tree, task_line
from test_service_files import UNIT, unit_settings

# An account and group no one else uses; the kernel needs no passwd entry.
UID = GID = 64123
# The mirror's readers' group, as the package's pelmo-mirror.
MIRROR_GID = 64124


def _have_seccomp() -> bool:
    return subprocess.run([PYTHON, "-c", "import seccomp"], capture_output=True).returncode == 0


pytestmark = [
    pytest.mark.skipif(bool(PELMO_EMULATOR) or not sys.platform.startswith("linux"),
                       reason="the systemd unit runs the Linux build"),
    pytest.mark.skipif(os.geteuid() != 0, reason="bubblewrap's mounts and setpriv need root"),
    pytest.mark.skipif(not shutil.which("bwrap") or not shutil.which("setpriv") or not _have_seccomp()
                       or not shutil.which("systemd-analyze"),
                       reason="needs bubblewrap, setpriv, python3-seccomp and systemd (scripts/install-deps.sh)"),
]


# The folders the unit hides (PrivateTmp, ProtectHome), emptied here too.
HIDDEN = ("/tmp", "/var/tmp", "/home", "/root", "/run/user")


class UnitSandbox:
    """The command line that runs a program as the unit would: workdir as
    WorkingDirectory (read-only like the rest), mirror as ReadWritePaths.
    What it runs (the program, the unit, unit_sandbox.py) comes from
    `staged`, a folder the unit does not hide, wherever the checkout is."""

    def __init__(self, workdir: Path, mirror: Path, staged: Path):
        service = unit_settings(UNIT.read_text())["Service"]
        # What the bubblewrap set-up below stands for.
        assert service["ProtectSystem"] == "strict" and service["ProtectHome"] == "yes"
        assert service["PrivateTmp"] == "yes" and service["PrivateDevices"] == "yes"
        assert service["NoNewPrivileges"] == "yes" and service["CapabilityBoundingSet"] == ""
        assert service["ProcSubset"] == "pid"
        assert not any(staged.is_relative_to(h) for h in HIDDEN), staged
        self.workdir, self.mirror = workdir, mirror
        self.binary, self.unit, self.filter = staged / "pelmo", staged / "pelmo.service", staged / "unit_sandbox.py"

    def command(self, *program, extra=()) -> list:
        """The command line running program in the sandbox; extra: more
        files to show read-only."""
        # /proc without its system part, as ProcSubset=pid has it.
        mounts = ["--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/proc/sys",
                  "--perms", "1777", "--tmpfs", "/tmp", "--perms", "1777", "--tmpfs", "/var/tmp",
                  "--tmpfs", "/home", "--tmpfs", "/root", "--tmpfs", "/run/user"]
        # Put back on top of the emptied folders: the test's files, on
        # folders anyone may pass through as on the host.
        made = set()
        for path, how in [(p, "--ro-bind") for p in (self.workdir, *extra)] + [(self.mirror, "--bind")]:
            for folder in reversed(Path(path).parents):
                if any(folder.is_relative_to(h) and folder != Path(h) for h in HIDDEN) and folder not in made:
                    made.add(folder)
                    mounts += ["--perms", "0755", "--dir", str(folder)]
            mounts += [how, str(path), str(path)]
        drop = ["setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups", "--no-new-privs",
                "--inh-caps=-all", "--bounding-set=-all", "--"]
        return ["bwrap", *mounts, "--die-with-parent", "--chdir", str(self.workdir), "--",
                *drop, PYTHON, str(self.filter), str(self.unit), *program]

    def wrapper(self, path: Path) -> Path:
        """A program that starts pelmo in the sandbox (for harness.Pelmo)."""
        path.write_text("#!/bin/sh\nexec " + " ".join(f"'{a}'" for a in self.command(str(self.binary))) + "\n")
        path.chmod(0o755)
        return path


def own(path: Path, uid: int, gid: int, mode: int):
    os.chown(path, uid, gid)
    os.chmod(path, mode)


def _left_in(workdir: Path) -> list:
    """Processes of the sandbox's account still working in `workdir`."""
    pids = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and entry.stat().st_uid == UID and \
                    Path(os.readlink(entry / "cwd")) == workdir:
                pids.append(int(entry.name))
        except OSError:
            continue
    return pids


@pytest.fixture
def staged():
    """The program, the unit and the filter copied where the unit's
    sandbox shows them, as an install has them under /usr."""
    d = Path(tempfile.mkdtemp(prefix="pelmo-sandbox-test-", dir="/var/lib"))
    try:
        os.chmod(d, 0o755)
        for source in (PELMO_BIN, UNIT, TESTS / "unit_sandbox.py"):
            shutil.copy2(source, d / source.name)
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def sandbox(tmp_path, workdir, staged):
    mirror = tmp_path / "mirror"
    mirror.mkdir()
    # As the package makes it: setgid, the group the mirror's readers are in.
    own(mirror, UID, MIRROR_GID, 0o2750)
    yield UnitSandbox(workdir, mirror, staged)
    # The account change drops bwrap's parent-death signal, so what the
    # sandbox ran outlives bwrap when the harness kills it: ended here.
    for pid in _left_in(workdir):
        try:
            os.kill(pid, 9)
        except OSError:
            pass


def seal_workdir(workdir: Path):
    """As the package leaves it: root's, readable by the service's group."""
    own(workdir, 0, GID, 0o750)
    for name in ("tasks.txt", "known_hosts"):
        own(workdir / name, 0, GID, 0o640)


def test_pelmo_mirrors_under_the_units_sandbox(tmp_path, workdir, sandbox, start_peer, start_pelmo):
    remote = tmp_path / "remote"
    tree = {"top.bin": noise(300_000, 3), "sub": {"deep": {"x.txt": b"x\n"}, "empty": {}},
            "daily.csv.gz": gzip.compress(b"1,2,3\n" * 5000, mtime=0)}
    make_tree(remote / "data", tree)
    peer = start_peer(root=remote, known=False)
    # By name, so that name lookup runs under the address families too.
    (workdir / "known_hosts").write_text(peer.key.known_hosts_line(peer.port, host="localhost"))
    tasks = task_line("boxed", f"localhost:{peer.port}", local=sandbox.mirror / "data", ungzip="true")
    (workdir / "tasks.txt").write_text(tasks)
    seal_workdir(workdir)
    before = read_tree(workdir)

    prog = start_pelmo(None, binary=sandbox.wrapper(tmp_path / "pelmo-sandboxed"))
    prog.wait_done(timeout=60)
    assert not prog.errors(), prog.transcript()
    # It was pelmo under the filter, as the unprivileged account.
    status = running_status(prog.proc.pid, sandbox.binary)
    assert status["Seccomp"] == "2" and status["NoNewPrivs"] == "1", status
    assert status["Uid"].split()[:2] == [str(UID)] * 2 and status["CapEff"] == "0" * 16, status

    assert read_tree(sandbox.mirror / "data") == {
        "top.bin": tree["top.bin"], "daily.csv": b"1,2,3\n" * 5000,
        "sub": None, "sub/deep": None, "sub/empty": None, "sub/deep/x.txt": b"x\n"}
    # Made with the unit's UMask, owned by the service's account, of the
    # mirror's group (not the service's, which reads tasks.txt), folders
    # setgid so that what is made in them later is too.
    st = (sandbox.mirror / "data" / "top.bin").stat()
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (UID, MIRROR_GID, 0o640)
    deep = (sandbox.mirror / "data" / "sub" / "deep").stat()
    assert (deep.st_gid, deep.st_mode & 0o7777) == (MIRROR_GID, 0o2750)
    assert (sandbox.mirror / "data" / "sub" / "deep" / "x.txt").stat().st_gid == MIRROR_GID
    # Its own files stay as root wrote them, and nothing new appears beside them.
    assert read_tree(workdir) == before


def running_status(parent: int, binary: Path) -> dict:
    """/proc status of the process the sandbox runs (the child of bwrap)."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            if int(stat.rsplit(")", 1)[1].split()[1]) != parent:
                continue
            status = (entry / "status").read_text()
        except (OSError, ValueError):
            continue
        fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
        if os.path.realpath(entry / "exe") == str(binary.resolve()):
            return {k: v.strip() for k, v in fields.items()}
    raise AssertionError(f"no pelmo process under {parent}")


PROBE = r"""
import errno, os, socket, sys
work, mirror = sys.argv[1], sys.argv[2]
def tried(what, f):
    try:
        f()
        print(what, "ok")
    except OSError as e:
        print(what, errno.errorcode[e.errno])
tried("write tasks.txt", lambda: open(os.path.join(work, "tasks.txt"), "a").close())
tried("create in workdir", lambda: open(os.path.join(work, "new"), "x").close())
tried("create in /var/lib", lambda: open("/var/lib/pelmo-probe", "x").close())
tried("create in /tmp", lambda: open("/tmp/probe", "x").close())
tried("create in mirror", lambda: open(os.path.join(mirror, "probe"), "x").close())
tried("read tasks.txt", lambda: open(os.path.join(work, "tasks.txt")).read())
def nothing_in(path):
    if os.listdir(path):
        raise OSError(errno.ENOTEMPTY, path)
tried("home folders empty", lambda: nothing_in("/home"))
for name, kind in (("AF_INET", socket.SOCK_STREAM), ("AF_INET6", socket.SOCK_STREAM),
                   ("AF_UNIX", socket.SOCK_STREAM), ("AF_NETLINK", socket.SOCK_RAW),
                   ("AF_PACKET", socket.SOCK_DGRAM), ("AF_ALG", socket.SOCK_SEQPACKET)):
    tried(name, lambda: socket.socket(getattr(socket, name), kind).close())
tried("setuid", lambda: os.setuid(0))
tried("chroot", lambda: os.chroot("/"))
"""


def test_sandbox_walls_are_real(tmp_path, workdir, sandbox):
    (workdir / "tasks.txt").write_text("# nothing\n")
    (workdir / "known_hosts").write_text("")
    seal_workdir(workdir)
    probe = tmp_path / "probe.py"
    probe.write_text(PROBE)
    command = sandbox.command(PYTHON, str(probe), str(workdir), str(sandbox.mirror), extra=[probe])
    r = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    said = dict(line.rsplit(" ", 1) for line in r.stdout.splitlines())
    assert said == {
        # Refused by its owner and mode before the read-only mount.
        "write tasks.txt": "EACCES",
        "create in workdir": "EROFS",
        "create in /var/lib": "EROFS",
        "create in /tmp": "ok",
        "create in mirror": "ok",
        "read tasks.txt": "ok",
        "home folders empty": "ok",
        "AF_INET": "ok", "AF_INET6": "ok", "AF_UNIX": "ok", "AF_NETLINK": "ok",
        # Refused by the filter, before the missing capability (EPERM) or
        # the kernel would have a say.
        "AF_PACKET": "EAFNOSUPPORT", "AF_ALG": "EAFNOSUPPORT",
        "setuid": "EPERM",
        "chroot": "EPERM",
    }, r.stdout
    assert os.listdir(tmp_path / "mirror") == ["probe"]
