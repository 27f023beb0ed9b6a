"""The same tree mirrored from every SFTP server the tests run: OpenSSH's
sftp-server, ProFTPD's mod_sftp, our asyncssh server and Erlang/OTP's
ssh_sftpd, which hands out one handle to two open files. Whatever the server
does, the first run leaves the remote tree byte for byte, each file counted
once, as a walk with one request at a time would."""

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from harness import OPENSSH_PASSWORD, OPENSSH_USER, free_port, make_tree, noise, read_tree, task_line

ERL = shutil.which("erl")
PROFTPD = Path("/usr/sbin/proftpd")
MOD_SFTP = Path("/usr/lib/proftpd/mod_sftp.so")
SIZE = 5000


def small_files_tree() -> dict:
    """Many files of one size in nested folders, every one different."""
    seed = iter(range(1, 10**6))
    tree = {f"t{i:02}.bin": noise(SIZE, next(seed)) for i in range(20)}
    for a in range(4):
        tree[f"d{a}"] = {f"s{b}": {f"f{i:02}.bin": noise(SIZE, next(seed)) for i in range(12)}
                         for b in range(3)}
        tree[f"d{a}"]["empty"] = {}
    return tree


def files_in(tree: dict) -> int:
    return sum(files_in(v) if isinstance(v, dict) else 1 for v in tree.values())


def readable_by_all(root):
    for dirpath, dirnames, filenames in os.walk(root):
        os.chmod(dirpath, 0o755)
        for f in filenames:
            os.chmod(os.path.join(dirpath, f), 0o644)


def wait_listening(proc, port, what, log):
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            assert proc.poll() is None, log.read_text()
            assert time.monotonic() < deadline, f"{what} did not start listening"
            time.sleep(0.1)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def ecdsa_host_key(d: Path, name: str) -> Path:
    key = d / name
    subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-m", "PEM", "-N", "", "-f", str(key)],
                   check=True)
    return key


def known_line(port: int, key: Path) -> str:
    public = " ".join(Path(str(key) + ".pub").read_text().split()[:2])
    return f"[127.0.0.1]:{port} {public}\n"


# The daemon prints its port and serves until it is ended.
ERLANG_DAEMON = """
ok = ssh:start(),
{{ok, Ref}} = ssh:daemon({{127,0,0,1}}, 0, [
    {{system_dir, "{sys}"}},
    {{user_passwords, [{{"tester", "secret"}}]}},
    {{auth_methods, "password"}},
    {{subsystems, [ssh_sftpd:subsystem_spec([{{root, "{root}"}}])]}}]),
{{ok, Info}} = ssh:daemon_info(Ref),
io:format("~p~n", [proplists:get_value(port, Info)]),
receive stop -> ok end.
"""


def start_erlang(d: Path, root: Path, workdir: Path):
    if not ERL:
        pytest.skip("Erlang/OTP is not installed (erlang-base, erlang-ssh)")
    sys_dir = d / "erlang"
    sys_dir.mkdir()
    key = ecdsa_host_key(sys_dir, "ssh_host_ecdsa_key")
    log = d / "erlang.out"
    out = open(log, "wb")
    proc = subprocess.Popen([ERL, "-noshell", "-eval", ERLANG_DAEMON.format(sys=sys_dir, root=root)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=out)
    line = proc.stdout.readline()
    if not line.strip().isdigit():
        stop(proc)
        pytest.fail("Erlang's SSH daemon did not start: " + line.decode(errors="replace") + log.read_text())
    port = int(line)
    with open(workdir / "known_hosts", "a") as f:
        f.write(known_line(port, key))
    return proc, task_line("erlang", f"127.0.0.1:{port}", "tester", "secret", "/tree", "local")


def start_proftpd(d: Path, remote: Path, workdir: Path):
    if not (PROFTPD.is_file() and MOD_SFTP.is_file()):
        pytest.skip("ProFTPD with mod_sftp is not installed (proftpd-core, proftpd-mod-crypto)")
    key = ecdsa_host_key(d, "host_ecdsa")
    port = free_port()
    (d / "proftpd.conf").write_text(f"""\
ServerType standalone
DefaultServer off
Port 0
UseIPv6 off
User root
Group root
PidFile {d}/proftpd.pid
ScoreboardFile {d}/proftpd.scoreboard
DelayTable none
WtmpLog off
ModulePath /usr/lib/proftpd
LoadModule mod_sftp.c
<VirtualHost 127.0.0.1>
  Port {port}
  SFTPEngine on
  SFTPLog {d}/sftp.log
  SFTPHostKey {key}
  SFTPAuthMethods password
  AuthOrder mod_auth_unix.c
  RequireValidShell off
</VirtualHost>
""")
    log = d / "proftpd.out"
    with open(log, "wb") as out:
        proc = subprocess.Popen([str(PROFTPD), "-n", "-q", "-c", str(d / "proftpd.conf")],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    wait_listening(proc, port, "ProFTPD", log)
    with open(workdir / "known_hosts", "a") as f:
        f.write(known_line(port, key))
    return proc, task_line("proftpd", f"127.0.0.1:{port}", OPENSSH_USER, OPENSSH_PASSWORD,
                           remote / "tree", "local")


@pytest.fixture(params=["openssh", "proftpd", "asyncssh", "erlang"])
def server(request, tmp_path, workdir):
    """A tree on one of the servers: yields (its folder to fill, the task
    line mirroring it into workdir/local)."""
    kind = request.param
    d = tmp_path / kind
    d.mkdir()
    if kind == "asyncssh":
        root = tmp_path / "remote"
        root.mkdir()
        peer = request.getfixturevalue("start_peer")(root=root)
        yield root / "tree", task_line("asyncssh", peer.address, remote="/tree", local="local")
        return
    if kind == "openssh":
        request.getfixturevalue("openssh_user")
        sshd = request.getfixturevalue("sshd_sftp_server")
        remote = request.getfixturevalue("openssh_remote")
        yield remote / "tree", task_line("openssh", sshd.address, OPENSSH_USER, OPENSSH_PASSWORD,
                                         remote / "tree", "local")
        return
    if kind == "proftpd":
        request.getfixturevalue("openssh_user")
        remote = request.getfixturevalue("openssh_remote")
        proc, line = start_proftpd(d, remote, workdir)
        try:
            yield remote / "tree", line
        finally:
            stop(proc)
        return
    root = tmp_path / "erlang-root"
    root.mkdir()
    proc, line = start_erlang(d, root, workdir)
    try:
        yield root / "tree", line
    finally:
        stop(proc)


@pytest.fixture
def sshd_sftp_server(request, tmp_path, workdir, openssh_user, make_key):
    from harness import start_sshd
    key = make_key()
    sshd = start_sshd(tmp_path / "sshd", key, subsystem="/usr/lib/openssh/sftp-server")
    try:
        (workdir / "known_hosts").write_text(key.known_hosts_line(sshd.port))
        yield sshd
    finally:
        sshd.stop()


def test_many_small_files_byte_exact_from_every_server(server, start_pelmo, workdir):
    folder, line = server
    tree = small_files_tree()
    make_tree(folder, tree)
    readable_by_all(folder)
    prog = start_pelmo(line)
    prog.wait_done(timeout=60)
    assert not prog.errors()
    local = read_tree(workdir / "local")
    remote = read_tree(folder)
    wrong = sorted(p for p in remote if local.get(p, b"missing") != remote[p])
    assert not wrong, f"{len(wrong)} of {len(remote)} entries missing or wrong, first {wrong[:5]}"
    assert local == remote
    assert prog.settled_count() == files_in(tree)
