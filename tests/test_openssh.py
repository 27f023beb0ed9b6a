"""Against OpenSSH's own sshd: password login, both of its SFTP servers,
and strict key exchange."""

import os

import pytest

from harness import (HANDSHAKE, OPENSSH_PASSWORD, OPENSSH_USER, make_tree, noise, read_tree,
                     task_line)

BLOCK = 32768


def openssh_task(sshd, remote, local, password=OPENSSH_PASSWORD):
    return task_line("openssh", sshd.address, OPENSSH_USER, password, remote, local)


def readable_by_all(root):
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            os.chmod(os.path.join(dirpath, d), 0o755)
        for f in filenames:
            os.chmod(os.path.join(dirpath, f), 0o644)


@pytest.mark.parametrize("sshd", ["internal-sftp", "/usr/lib/openssh/sftp-server"],
                         indirect=True)
def test_tree_mirrored(sshd, openssh_remote, start_pelmo, tmp_path):
    tree = {f"s{n}.bin": noise(n, n) for n in (0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 64 * BLOCK + 1)}
    tree["nested"] = {"deeper": {"名前.txt": "内容\n".encode()}, "empty": {}}
    make_tree(openssh_remote / "tree", tree)
    readable_by_all(openssh_remote)
    local = tmp_path / "local"
    prog = start_pelmo(openssh_task(sshd, openssh_remote / "tree", local))
    prog.wait_done()
    assert not prog.errors()
    assert prog.settled_count() == 7
    assert read_tree(local) == read_tree(openssh_remote / "tree")
    assert f"Accepted password for {OPENSSH_USER}" in sshd.log()
    assert OPENSSH_PASSWORD.encode() not in prog.raw


def test_wrong_password(sshd, openssh_remote, start_pelmo, tmp_path):
    prog = start_pelmo(openssh_task(sshd, openssh_remote, tmp_path / "local", "not-it"))
    prog.wait_for("the error line", lambda p: p.errors(), 20)
    assert prog.errors() == [HANDSHAKE + "ssh: unable to authenticate, attempted methods "
                             "[none password], no supported methods remain"]
    assert prog.completions() == 0
    sshd.wait_log(f"Failed password for {OPENSSH_USER}")


def test_strict_key_exchange_negotiated(sshd, openssh_remote, start_pelmo, tmp_path):
    prog = start_pelmo(openssh_task(sshd, openssh_remote, tmp_path / "local"))
    prog.wait_done()
    log = sshd.log()
    assert "kex-strict-c-v00@openssh.com" in log
    assert "kex_choose_conf: will use strict KEX ordering" in log
