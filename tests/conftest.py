"""Fixtures for the end-to-end tests: a working directory for the program,
host keys and known_hosts, the asyncssh peer, the program itself, and a
private OpenSSH sshd."""

import os
import shutil
import tempfile
from pathlib import Path

import pytest

from harness import (PELMO_BIN, REPO, SYSTEM_SSHD, HostKey, Peer, Pelmo, ensure_openssh_user,
                     free_port, sshd_config, sshd_kex_algorithms, start_sshd)

PQ_KEX = "mlkem768x25519-sha256"
# An OpenSSH build that speaks PQ_KEX, for hosts whose own sshd does not
# (Debian 12's 9.2); beside the repository as the test peers are kept.
OPENSSH_PQ_DIR = Path(os.environ.get("PELMO_OPENSSH_PQ",
                                     REPO.parent / "shared" / "peers" / "openssh-10.5"))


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
    """start_pelmo(tasks, binary=None, pipe_size=None, args=()) -> Pelmo:
    tasks (str or bytes) go to tasks.txt first unless None; binary replaces
    PELMO_BIN; pipe_size shrinks the output pipe to that many bytes; args
    are the program's arguments. Every program started is stopped at the
    end, also one whose start-up failed halfway."""
    running = []

    def start(tasks, umask=-1, binary=None, pipe_size=None, args=()):
        binary = Path(binary or PELMO_BIN)
        if not binary.is_file():
            pytest.fail(f"program binary {binary} missing: build it or set PELMO_BIN")
        if tasks is not None:
            data = tasks.encode() if isinstance(tasks, str) else tasks
            (workdir / "tasks.txt").write_bytes(data)
        return Pelmo(workdir, umask, binary, pipe_size, args, registry=running)

    yield start
    for prog in running:
        prog.stop()


@pytest.fixture(scope="session")
def openssh_user():
    if os.geteuid() != 0:
        pytest.skip("a private sshd with password logins needs root")
    if not os.access("/usr/sbin/sshd", os.X_OK):
        pytest.skip("OpenSSH's sshd is not installed")
    return ensure_openssh_user()


@pytest.fixture(scope="session")
def pq_sshd_binary(openssh_user, host_keys, tmp_path_factory) -> Path:
    """An sshd offering mlkem768x25519-sha256: the system's when `sshd -T`
    lists it, else the build in OPENSSH_PQ_DIR (PELMO_OPENSSH_PQ), else the
    test is skipped, naming what was tried."""
    d = tmp_path_factory.mktemp("sshd-T")
    tried = []
    for binary in (SYSTEM_SSHD, OPENSSH_PQ_DIR / "sshd"):
        if not os.access(binary, os.X_OK):
            tried.append(f"no {binary}")
            continue
        config = sshd_config(d, host_keys("ed25519"), free_port(), binary=binary)
        if PQ_KEX in sshd_kex_algorithms(binary, config):
            return binary
        tried.append(f"{binary} does not offer it")
    pytest.skip(f"no sshd offering {PQ_KEX}: " + "; ".join(tried))


@pytest.fixture(scope="session")
def host_keys(tmp_path_factory):
    """host_keys(kind) -> HostKey: one key per kind (harness.KEY_KINDS) for
    the whole session, since RSA keys take a while to make."""
    d = tmp_path_factory.mktemp("host-keys")
    made = {}

    def get(kind):
        if kind not in made:
            made[kind] = HostKey(d / f"host_{kind}", kind)
        return made[kind]
    return get


@pytest.fixture
def sshd(request, tmp_path, workdir, openssh_user, make_key, host_keys):
    """OpenSSH's sshd on 127.0.0.1 for user pelmotest, its key in known_hosts.
    Indirect parameter: the sftp subsystem (default internal-sftp), or a dict
    with "subsystem", "key" (a harness.KEY_KINDS kind; default a fresh
    ed25519 key), "binary": "pq" for an sshd offering mlkem768x25519-sha256
    (see pq_sshd_binary), and any sshd_config keywords (KexAlgorithms="...")."""
    param = getattr(request, "param", "internal-sftp")
    options = dict(param) if isinstance(param, dict) else {"subsystem": param}
    kind = options.pop("key", None)
    if options.get("binary") == "pq":
        options["binary"] = request.getfixturevalue("pq_sshd_binary")
    key = host_keys(kind) if kind else make_key()
    server = start_sshd(tmp_path / "sshd", key, **options)
    try:
        (workdir / "known_hosts").write_text(key.known_hosts_line(server.port))
        yield server
    finally:
        server.stop()


@pytest.fixture
def openssh_remote(openssh_user):
    """A directory the sshd user can read, outside the private pytest tree."""
    d = Path(tempfile.mkdtemp(prefix="pelmo-e2e-", dir="/tmp"))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)
