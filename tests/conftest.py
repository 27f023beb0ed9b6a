"""Fixtures for the end-to-end tests: a working directory for the program,
host keys and known_hosts, the asyncssh peer, the program itself, and a
private OpenSSH sshd."""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from harness import OPENSSH_PASSWORD, OPENSSH_USER, PELMO_BIN, HostKey, Peer, Pelmo


@pytest.fixture
def workdir(tmp_path) -> Path:
    """The program's working directory (tasks.txt, known_hosts)."""
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def make_key(tmp_path):
    keys = tmp_path / "keys"
    keys.mkdir()
    counter = iter(range(1000))
    return lambda: HostKey(keys / f"host_ed25519_{next(counter)}")


@pytest.fixture
def host_key(make_key) -> HostKey:
    return make_key()


@pytest.fixture
def start_peer(tmp_path, workdir, host_key):
    """start_peer(mode=..., known=True, **sshserver options) -> Peer.

    With known=True the peer's key is appended to the working directory's
    known_hosts."""
    peers = []

    def start(mode="normal", known=True, key=None, **options):
        peer = Peer(tmp_path / f"peer{len(peers)}", key or host_key, mode, **options)
        peers.append(peer)
        if known:
            with open(workdir / "known_hosts", "a") as f:
                f.write(peer.key.known_hosts_line(peer.port))
        return peer

    yield start
    for peer in peers:
        peer.stop()


@pytest.fixture
def start_pelmo(workdir):
    """start_pelmo(tasks) -> Pelmo: tasks (str or bytes) go to tasks.txt
    first unless None."""
    running = []

    def start(tasks, umask=-1):
        if not PELMO_BIN.is_file():
            pytest.fail(f"program binary {PELMO_BIN} missing: build it or set PELMO_BIN")
        if tasks is not None:
            data = tasks.encode() if isinstance(tasks, str) else tasks
            (workdir / "tasks.txt").write_bytes(data)
        prog = Pelmo(workdir, umask)
        running.append(prog)
        return prog

    yield start
    for prog in running:
        prog.stop()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def openssh_user():
    if os.geteuid() != 0:
        pytest.skip("a private sshd with password logins needs root")
    if not os.access("/usr/sbin/sshd", os.X_OK):
        pytest.skip("OpenSSH's sshd is not installed")
    try:
        pwd.getpwnam(OPENSSH_USER)
    except KeyError:
        subprocess.run(["useradd", "-m", "-s", "/bin/sh", OPENSSH_USER], check=True)
    subprocess.run(["chpasswd"], input=f"{OPENSSH_USER}:{OPENSSH_PASSWORD}\n",
                   text=True, check=True)
    return pwd.getpwnam(OPENSSH_USER)


class Sshd:
    def __init__(self, proc, port, log, key):
        self.proc, self.port, self.log_path, self.key = proc, port, log, key
        self.address = f"127.0.0.1:{port}"

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_log(self, needle: str, timeout: float = 10) -> str:
        deadline = time.monotonic() + timeout
        while needle not in self.log():
            if time.monotonic() > deadline:
                raise AssertionError(f"sshd log has no {needle!r}:\n{self.log()[-3000:]}")
            time.sleep(0.05)
        return self.log()


@pytest.fixture
def sshd(request, tmp_path, workdir, openssh_user, make_key):
    """OpenSSH's sshd on 127.0.0.1 for user pelmotest, its key in known_hosts.
    Indirect parameter: the sftp subsystem (default internal-sftp)."""
    subsystem = getattr(request, "param", "internal-sftp")
    d = tmp_path / "sshd"
    d.mkdir()
    key = make_key()
    port = free_port()
    config = d / "sshd_config"
    config.write_text(f"""\
ListenAddress 127.0.0.1:{port}
HostKey {key.path}
PidFile {d}/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
Subsystem sftp {subsystem}
LogLevel DEBUG3
""")
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    subprocess.run(["/usr/sbin/sshd", "-t", "-f", str(config)], check=True)
    log = d / "sshd.log"
    with open(log, "wb") as err:
        proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(config)],
                                stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    server = Sshd(proc, port, log, key)
    try:
        server.wait_log(f"Server listening on 127.0.0.1 port {port}")
        (workdir / "known_hosts").write_text(key.known_hosts_line(port))
        yield server
    finally:
        proc.terminate()
        try:
            proc.wait(2)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture
def openssh_remote(openssh_user):
    """A directory the sshd user can read, outside the private pytest tree."""
    d = Path(tempfile.mkdtemp(prefix="pelmo-e2e-", dir="/tmp"))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)
